// A stand-in for the page global: every command call waits for the test to answer it, and
// the test delivers events to whatever the page listens to.
"use strict";
const { OWN } = require("./harness");

async function openWithStub(context, page_path, { native = true } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.addInitScript((native) => {
    window.__calls = [];
    window.__listeners = {};
    if (!native) return;
    window.__VELTRANE__ = {
      invoke: (command, args) => new Promise((resolve, reject) => window.__calls.push({ command, args, resolve, reject })),
      listen: (event, fn) => {
        (window.__listeners[event] = window.__listeners[event] || []).push(fn);
        return Promise.resolve(() => {});
      },
    };
  }, native);
  await page.clock.install({ time: 0 });
  // Time moves only when a test runs the clock.
  // Far enough ahead that the real time a loaded machine takes to get here never passes it.
  await page.clock.pauseAt(3600000);
  await page.goto(`${OWN}/${page_path}`);
  const settle = (command, ok, value) => page.evaluate(([command, ok, value]) => {
    const c = window.__calls.find((c) => c.command === command && !c.done);
    if (!c) throw new Error("no pending call of " + command);
    c.done = true;
    if (ok) c.resolve(value);
    else c.reject(value);
  }, [command, ok, value]);
  const h = {
    page,
    errors,
    calls: () => page.evaluate(() => window.__calls.map((c) => [c.command, c.args])),
    names: () => page.evaluate(() => window.__calls.map((c) => c.command)),
    // Answers the oldest unanswered call of `command` (it must exist).
    answer: (command, value) => settle(command, true, value),
    reject: (command, text) => settle(command, false, text),
    pending: (command) => page.evaluate((command) =>
      window.__calls.filter((c) => c.command === command && !c.done).length, command),
    emit: (event, payload) => page.evaluate(([event, payload]) =>
      (window.__listeners[event] || []).forEach((fn) => fn({ event, payload })), [event, payload]),
    text: (sel) => page.$eval(sel, (n) => n.textContent),
    visible: (sel) => page.$eval(sel, (n) => !n.hidden && getComputedStyle(n).display !== "none"),
    disabled: (sel) => page.$eval(sel, (n) => n.disabled),
    click: (sel) => page.click(sel, { force: true }),
    run: (ms) => page.clock.runFor(ms),
  };
  return h;
}

module.exports = { openWithStub };
