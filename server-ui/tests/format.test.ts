import { describe, expect, it } from "vitest";
import { formatBytes, formatDuration } from "../src/format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    [Number.POSITIVE_INFINITY, "0 B"],
    ["12", "0 B"],
    [null, "0 B"],
    [0.5, "0.5 B"],
    [50, "50.0 B"],
    [99.96, "100.0 B"],
    [100, "100 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [150000, "146 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [1024 ** 3, "1.0 GB"],
    [1024 ** 4, "1.0 TB"],
    [5 * 1024 ** 5, "5120 TB"],
  ])("%s gives %s", (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });
});

describe("formatDuration", () => {
  it.each([
    [-1, "\u2014"],
    [Number.NaN, "\u2014"],
    [Number.POSITIVE_INFINITY, "\u2014"],
    [undefined, "\u2014"],
    [0, "0s"],
    [42.9, "42s"],
    [59, "59s"],
    [60, "1m 0s"],
    [61, "1m 1s"],
    [65, "1m 5s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [90061, "25h 1m"],
    [360000, "100h 0m"],
  ])("%s gives %s", (value, text) => {
    expect(formatDuration(value)).toBe(text);
  });
});
