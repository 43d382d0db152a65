// What moves on the page, checked alike in chromium (dashboard.mjs) and in the desktop shell's
// engine (webengine.mjs): the connection indicator's dot pulses while it says connected, and
// nothing else on the page ever moves. `page` is anything with evaluate(fn), fn running in the page.

/** Runs in the page: the animation the indicator's dot is given, and every animation's state. */
function measureMotion() {
  const dot = document.querySelector('[data-testid="live"] .dot');
  return {
    pulse: getComputedStyle(dot, "::after").animationName,
    animations: document.getAnimations().map((a) => ({
      name: a.animationName ?? a.transitionProperty,
      state: a.playState,
      dot: a.effect.target === dot && a.effect.pseudoElement === "::after",
      // Infinity does not survive JSON.
      endless: a.effect.getTiming().iterations === Infinity,
    })),
  };
}

// A click leaves a colour transition of a fraction of a second behind it; what is still there
// after this long moves on its own.
const settle_ms = 2000;

/** Whether what the page shows is what `expect` says, and what was seen, for the message. */
function judge({ pulse, animations }, expect) {
  const running = animations.filter((a) => a.state === "running");
  const held = animations.filter((a) => a.state === "paused");
  const names = (list) => list.map((a) => a.name).join(" ") || "none";
  const seen = `pulse ${pulse}; running: ${names(running)}; paused: ${names(held)}`;
  const dotOnly = (list) => list.length === 1 && list[0].dot && list[0].endless;
  const ok = {
    pulsing: pulse !== "none" && dotOnly(running),
    held: pulse !== "none" && running.length === 0 && dotOnly(held),
    still: pulse === "none" && running.length === 0,
  }[expect];
  return { ok, seen };
}

const says = {
  pulsing: "the indicator's dot pulses on and on, nothing else moves",
  held: "the indicator's pulse is held, nothing runs",
  still: "nothing moves, not even the indicator's dot",
};

/**
 * Checks what moves, once what a click set off has had time to end: "pulsing", the dot's endless
 * pulse runs and nothing else does; "held" (a hidden page), the pulse is there but paused and
 * nothing runs; "still", the dot has no pulse and nothing runs at all.
 */
export async function checkMotion(page, check, expect, what) {
  const start = Date.now();
  for (;;) {
    const { ok, seen } = judge(await page.evaluate(measureMotion), expect);
    if (ok || Date.now() - start > settle_ms) {
      check(ok, `${what}: ${says[expect]} (${seen})`);
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
