// What moves on the page, checked alike in chromium (dashboard.mjs) and in the desktop shell's
// engine (webengine.mjs): the connection indicator's dot beats once at each reply while it says
// connected, nothing runs between the beats, and nothing else on the page ever moves. `page` is
// anything with evaluate(fn), fn running in the page and returning something JSON can carry.

/**
 * Runs in the page: the animation the indicator's dot is given, what runs now, and how many
 * beats of the dot's ring this check has seen (each beat is an animation of its own, of a new
 * dot; the page keeps the ones seen, so a beat is counted once however often it is sampled).
 */
function measureMotion(fresh) {
  if (fresh || !window.__norvikBeats) window.__norvikBeats = new WeakSet();
  const seen = window.__norvikBeats;
  const dot = document.querySelector('[data-testid="live"] .dot');
  const running = [];
  let beats = 0, endless = false, ring_runs = false;
  for (const a of document.getAnimations()) {
    const ring = a.effect.target === dot && a.effect.pseudoElement === "::after";
    if (ring && a.effect.getTiming().iterations === Infinity) endless = true;
    if (a.playState !== "running") continue;
    if (ring) {
      ring_runs = true;
      if (!seen.has(a)) beats += 1;
      seen.add(a);
    } else running.push(a.animationName ?? a.transitionProperty);
  }
  window.__norvikBeatCount = (fresh ? 0 : window.__norvikBeatCount ?? 0) + beats;
  return {
    pulse: getComputedStyle(dot, "::after").animationName,
    ring: ring_runs,
    others: running,
    beats: window.__norvikBeatCount,
    endless,
  };
}

// A click leaves a colour transition of a fraction of a second behind it; what still runs after
// this long moves on its own.
const settle_ms = 2000;
// Two beats come within two poll intervals (3 s each) and a little more.
const watch_ms = 7500;
// A page that should keep still is watched past one poll interval.
const still_ms = 3500;

const says = {
  beating: "the indicator's dot beats at each reply, nothing runs between beats, nothing else moves",
  held: "nothing runs on the hidden page, not even the indicator's beat",
  still: "nothing moves, not even the indicator's dot",
};

/**
 * Watches what moves, once what a click set off has had time to end: "beating", the dot's ring
 * beats at two replies in a row, each beat ends, and nothing else runs; "held" (a hidden page)
 * and "still" (connecting, disconnected or reduced motion), nothing runs at all, and for "still"
 * the dot has no ring either.
 */
export async function checkMotion(page, check, expect, what) {
  const start = Date.now();
  const others = new Set();
  let sample = await page.evaluate(measureMotion, true);
  let rested = false, endless = false, ringRan = false;
  for (;;) {
    const late = Date.now() - start > settle_ms;
    if (late) for (const name of sample.others) others.add(name);
    endless ||= sample.endless;
    ringRan ||= sample.ring;
    if (late && !sample.ring && sample.others.length === 0) rested = true;
    const elapsed = Date.now() - start;
    const done = expect === "beating" ? (sample.beats >= 2 && rested) || elapsed > watch_ms : elapsed > still_ms;
    if (done) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
    sample = await page.evaluate(measureMotion, false);
  }
  const ok = {
    beating: sample.beats >= 2 && rested && !endless && others.size === 0,
    held: !ringRan && others.size === 0,
    still: sample.pulse === "none" && !ringRan && others.size === 0,
  }[expect];
  const seen = `${sample.beats} beats, pulse ${sample.pulse}${endless ? ", endless" : ""}` +
    `${rested ? ", rests between beats" : ""}; else running: ${[...others].join(" ") || "none"}`;
  check(ok, `${what}: ${says[expect]} (${seen})`);
}
