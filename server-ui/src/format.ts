// Number formatting for traffic figures and online times, shared by every view.

/** What a view shows for a value it does not know (yet). */
export const unknown_text = "\u2014";

const byte_units = ["B", "KB", "MB", "GB", "TB"] as const;

/** 1536 → "1.5 KB", 150000 → "146 KB"; anything that is no positive number → "0 B". */
export function formatBytes(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) return "0 B";
  // The whole part of the base-1024 logarithm, counted exactly rather than through
  // Math.log, whose rounding could put 1 GB just below its unit.
  let unit = 0;
  let scaled = value;
  while (scaled >= 1024 && unit < byte_units.length - 1) {
    scaled /= 1024;
    unit += 1;
  }
  const number = scaled >= 100 ? Math.round(scaled).toString() : scaled.toFixed(1);
  return `${number} ${byte_units[unit]}`;
}

/** 42 → "42s", 65 → "1m 5s", 90061 → "25h 1m"; no number or a negative one → "—". */
export function formatDuration(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return unknown_text;
  const seconds = Math.floor(value);
  if (seconds < 60) return `${seconds}s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ${seconds % 60}s`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

/** A record field as display text: a value of an unexpected kind never becomes markup. */
export function asText(value: unknown): string {
  if (value === null || value === undefined) return "";
  return typeof value === "string" ? value : String(value);
}
