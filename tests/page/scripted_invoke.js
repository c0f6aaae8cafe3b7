// Stands in for the core in the page's browser tests. The automation build
// injects this file at document start, right after the real bridge, so it
// replaces window.invoke before the page's script runs.
//
// Every call is recorded in window.__calls and stays pending until the test
// settles it (window.__test.resolve / reject), or the test has told how to
// answer a command (window.__test.answer), which also settles the calls of
// that command that are already waiting.
//
// The page's three-second timer and its clock are replaced by a clock the
// test moves (window.__test.advance), unless the window's name contains
// "realclock" (the name survives reloads, so a test can switch per load).
(() => {
  const calls = [];
  const settlers = [];
  const answers = new Map();

  const settle = (index, outcome) => {
    const call = calls[index];
    if (!call || call.state !== "pending") throw new Error(`call ${index} is not pending`);
    if ("error" in outcome) {
      call.state = "rejected";
      settlers[index].reject(outcome.error);
    } else {
      call.state = "resolved";
      settlers[index].resolve(outcome.value);
    }
  };

  const test = {
    resolve(index, value) { settle(index, { value }); },
    reject(index, text) { settle(index, { error: text }); },
    answer(cmd, outcome) {
      answers.set(cmd, outcome);
      calls.forEach((call, index) => {
        if (call.cmd === cmd && call.state === "pending") settle(index, outcome);
      });
    },
    forget(cmd) { answers.delete(cmd); },
    pending(cmd) {
      const found = [];
      calls.forEach((call, index) => {
        if (call.state === "pending" && (cmd === undefined || call.cmd === cmd)) found.push(index);
      });
      return found;
    },
  };

  window.__calls = calls;
  window.__test = test;
  window.invoke = (cmd, args) => new Promise((resolve, reject) => {
    const index = calls.length;
    // A copy, so later changes by the page cannot rewrite what was sent.
    calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), state: "pending" });
    settlers.push({ resolve, reject });
    const outcome = answers.get(cmd);
    if (outcome) settle(index, outcome);
  });

  if (String(window.name).includes("realclock")) return;

  let now = 0;
  let nextId = 1;
  const intervals = new Map();
  window.setInterval = (fn, ms) => {
    const id = nextId++;
    intervals.set(id, { fn, ms: Number(ms), due: now + Number(ms) });
    return id;
  };
  window.clearInterval = (id) => { intervals.delete(id); };
  Object.defineProperty(performance, "now", { value: () => now, configurable: true });

  test.intervals = () => [...intervals.values()].map(({ ms }) => ms);
  test.now = () => now;
  // Moves the clock, firing every interval that falls due on the way.
  test.advance = (ms) => {
    const target = now + ms;
    for (;;) {
      let next = null;
      for (const [id, timer] of intervals) {
        if (timer.due <= target && (next === null || timer.due < intervals.get(next).due)) next = id;
      }
      if (next === null) break;
      const timer = intervals.get(next);
      now = timer.due;
      timer.due += timer.ms;
      timer.fn();
    }
    now = target;
  };
})();
