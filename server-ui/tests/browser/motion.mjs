// What moves on the page, checked alike in chromium (dashboard.mjs) and in the desktop shell's
// engine (webengine.mjs): the connection indicator's dot beats once at each reply while it says
// connected (a ring stepped through a few frames by the page), rests between beats, and nothing
// on the page runs an animation. `page` is anything with evaluate(fn, arg), fn running in the
// page and returning something JSON can carry.

/**
 * Runs in the page: how many beats of the indicator's ring began since the watch began (`fresh`
 * starts it anew), whether a ring shows now, and the animations and transitions that run.
 */
function measureMotion(fresh) {
  if (fresh || !window.__norvikBeats) {
    window.__norvikBeats?.observer.disconnect();
    const watch = { beats: 0, observer: null };
    // A beat begins when a dot of the indicator gains its first frame.
    watch.observer = new MutationObserver((records) => {
      for (const r of records) if (r.oldValue === null && r.target.hasAttribute("data-beat")) watch.beats += 1;
    });
    watch.observer.observe(document.querySelector('[data-testid="live"]'), {
      subtree: true, attributes: true, attributeFilter: ["data-beat"], attributeOldValue: true,
    });
    window.__norvikBeats = watch;
  }
  const ring = document.querySelector('[data-testid="live"] .dot[data-beat]');
  return {
    beats: window.__norvikBeats.beats,
    ring: ring !== null,
    // The ring as drawn: grown past the dot, and fading.
    grown: ring !== null && getComputedStyle(ring, "::after").transform !== "none" &&
      Number(getComputedStyle(ring, "::after").opacity) < 0.75,
    running: document.getAnimations().filter((a) => a.playState === "running")
      .map((a) => a.animationName ?? a.transitionProperty),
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
  beating: "the indicator's dot beats at each reply and rests between, no animation runs",
  held: "the hidden page keeps still, not even the indicator beats",
  still: "nothing moves, not even the indicator's dot",
};

/**
 * Watches what moves, once what a click set off has had time to end: "beating", two beats of the
 * indicator's ring begin, the ring is seen grown and fading, and gone between them, and no
 * animation runs; "held" (a
 * hidden page) and "still" (connecting, disconnected or reduced motion), no beat begins, no ring
 * shows and no animation runs.
 */
export async function checkMotion(page, check, expect, what) {
  const start = Date.now();
  const running = new Set();
  let sample = await page.evaluate(measureMotion, true);
  let rested = false, ringSeen = false, grown = false;
  for (;;) {
    const late = Date.now() - start > settle_ms;
    if (late) for (const name of sample.running) running.add(name);
    ringSeen ||= sample.ring;
    grown ||= sample.grown;
    if (late && !sample.ring) rested = true;
    const elapsed = Date.now() - start;
    const done = expect === "beating" ? (sample.beats >= 2 && rested) || elapsed > watch_ms : elapsed > still_ms;
    if (done) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
    sample = await page.evaluate(measureMotion, false);
  }
  const ok = {
    beating: sample.beats >= 2 && grown && rested && running.size === 0,
    held: sample.beats === 0 && !ringSeen && running.size === 0,
    still: sample.beats === 0 && !ringSeen && running.size === 0,
  }[expect];
  const seen = `${sample.beats} beats${ringSeen ? `, a ring seen${grown ? " grown" : " not grown"}` : ""}${rested ? ", rests between beats" : ""}` +
    `; running: ${[...running].join(" ") || "none"}`;
  check(ok, `${what}: ${says[expect]} (${seen})`);
}
