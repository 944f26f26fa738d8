"use strict";
const test = require("node:test");
const assert = require("node:assert");
const { OWN, launch, ownAssets } = require("./harness");

const FIRST = "The hosted application is unavailable.";
const CHECKING = "Checking the hosted connection…";
const PAUSED = " Automatic checks are paused after three attempts. Your saved sign-in is retained." +
  " Retry when service or network access is restored.";
const FAILED = "The native connection check failed. Automatic checks are paused." +
  " Quit and reopen Quorlin to restore the connection controls.";
const next = (seconds, n) => ` Next automatic check in ${seconds} seconds (${n} of 3).`;

let browser, context;
test.before(async () => ({ browser, context } = await launch()));
test.after(async () => browser && browser.close());

// The page's command function is a fake whose calls the test answers; `document.hidden` is
// steered by the test. `native` picks which of the framework's globals exist.
async function openOffline({ native = "public" } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.addInitScript((native) => {
    window.__calls = [];
    const fake = (...args) => new Promise((resolve, reject) => window.__calls.push({ args, resolve, reject }));
    if (native === "public") window.__VELTRANE__ = { invoke: fake };
    if (native === "internal") window.__VELTRANE_INTERNALS__ = { invoke: fake };
    window.__hidden = false;
    Object.defineProperty(document, "hidden", { get: () => window.__hidden });
    // Keeps the options the page mounts the controller with.
    Object.defineProperty(window, "QuorlinConnection", {
      configurable: true,
      set(v) {
        Object.defineProperty(window, "QuorlinConnection", {
          configurable: true, writable: true,
          value: { mount: (o) => { window.__mounted = o; return v.mount(o); } },
        });
      },
    });
  }, native);
  await page.clock.install({ time: 0 });
  // Far enough ahead that the real time a loaded machine takes to get here never passes it.
  await page.clock.pauseAt(3600000);
  await page.goto(`${OWN}/offline.html`);
  const h = {
    page,
    errors,
    status: () => page.textContent("#status"),
    disabled: () => page.$eval("#retry", (b) => b.disabled),
    calls: () => page.evaluate(() => window.__calls.map((c) => c.args)),
    answer: (i, value) => page.evaluate(([i, v]) => window.__calls[i].resolve(v), [i, value]),
    fail: (i) => page.evaluate((i) => window.__calls[i].reject("Command desktop_retry_console not allowed by ACL"), i),
    click: () => page.click("#retry", { force: true }),
    run: (ms) => page.clock.runFor(ms),
    setHidden: (hidden) => page.evaluate((hidden) => {
      window.__hidden = hidden;
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden),
  };
  return h;
}

test("the offline page's content", async () => {
  const { page, status, disabled, calls } = await openOffline();
  assert.strictEqual(await page.title(), "Quorlin connection");
  assert.strictEqual(await page.textContent("h1"), "Quorlin can’t connect right now");
  assert.deepStrictEqual(await page.$$eval("main > p:not(#status)", (ps) => ps.map((p) => p.textContent)), [
    "The hosted app is temporarily unavailable, or this Mac is offline. Your saved sign-in and local work have not been removed.",
    "Quorlin will make up to three automatic connection checks, then pause. You can retry manually after the service or network recovers.",
  ]);
  assert.strictEqual(await page.textContent("#retry"), "Retry connection");
  assert.strictEqual(await page.getAttribute("#status", "role"), "status");
  assert.deepStrictEqual(await page.$eval("img", (i) => [i.alt, i.naturalWidth]), ["Quorlin", 500]);
  assert.strictEqual(await status(), FIRST + next(15, 1));
  assert.strictEqual(await disabled(), false);
  assert.deepStrictEqual(await calls(), []);
});

test("three automatic checks at 15, 60 and 180 s, then a pause that only manual checks pass", async () => {
  const h = await openOffline();
  await h.run(14999);
  assert.deepStrictEqual(await h.calls(), []);
  await h.run(1);
  // The command is called with its name alone.
  assert.deepStrictEqual(await h.calls(), [["desktop_retry_console"]]);
  assert.strictEqual(await h.status(), CHECKING);
  assert.strictEqual(await h.disabled(), true);
  await h.answer(0, { connected: false, code: "service_unavailable", http_status: 503 });
  assert.strictEqual(await h.status(), "The hosted service returned HTTP 503." + next(60, 2));
  await h.run(9999);
  assert.strictEqual(await h.disabled(), true);
  await h.run(1);
  assert.strictEqual(await h.disabled(), false);

  await h.run(49999);
  assert.strictEqual((await h.calls()).length, 1);
  await h.run(1);
  assert.strictEqual((await h.calls()).length, 2);
  await h.answer(1, { connected: false, code: "timeout", http_status: null });
  assert.strictEqual(await h.status(), "The hosted service did not respond within eight seconds." + next(180, 3));

  await h.run(180000);
  assert.strictEqual((await h.calls()).length, 3);
  await h.answer(2, { connected: false, code: "network_unavailable" });
  assert.strictEqual(await h.status(), "This Mac could not reach the hosted service." + PAUSED);
  await h.run(3600000);
  assert.strictEqual((await h.calls()).length, 3);

  await h.click();
  assert.strictEqual((await h.calls()).length, 4);
  await h.answer(3, null);
  assert.strictEqual(await h.status(), "The hosted service did not return a usable application." + PAUSED);
  // Showing the window again after the third attempt changes nothing.
  await h.setHidden(true);
  await h.setHidden(false);
  assert.strictEqual(await h.status(), "The hosted service did not return a usable application." + PAUSED);
  await h.run(3600000);
  assert.strictEqual((await h.calls()).length, 4);
  assert.deepStrictEqual(h.errors, []);
});

test("each answer's message", async () => {
  const cases = [
    [{ connected: false, code: "service_unavailable", http_status: 502 }, "The hosted service returned HTTP 502."],
    [{ connected: false, code: "service_unavailable" }, "The hosted service returned HTTP error."],
    [{ connected: false, code: "service_unavailable", http_status: null }, "The hosted service returned HTTP error."],
    [{ connected: false, code: "service_unavailable", http_status: 0 }, "The hosted service returned HTTP error."],
    [{ connected: false, code: "timeout" }, "The hosted service did not respond within eight seconds."],
    [{ connected: false, code: "network_unavailable" }, "This Mac could not reach the hosted service."],
    [{ connected: false, code: "unexpected_response", http_status: 200 }, "The hosted service did not return a usable application."],
    [{ connected: false }, "The hosted service did not return a usable application."],
    [undefined, "The hosted service did not return a usable application."],
    [{ connected: "true", code: "connected", http_status: 200 }, "The hosted service did not return a usable application."],
  ];
  const h = await openOffline();
  for (const [i, [answer, message]] of cases.entries()) {
    await h.click();
    await h.answer(i, answer);
    assert.strictEqual(await h.status(), message + next(15, 1), JSON.stringify(answer));
    await h.run(10000);
  }
  assert.strictEqual((await h.calls()).length, cases.length);
});

test("clicks during a check or its cool-down do nothing", async () => {
  const h = await openOffline();
  await h.click();
  await h.click();
  assert.strictEqual((await h.calls()).length, 1);
  await h.answer(0, { connected: false, code: "timeout" });
  await h.run(9999);
  await h.click();
  assert.strictEqual((await h.calls()).length, 1);
  await h.run(1);
  await h.click();
  assert.strictEqual((await h.calls()).length, 2);
});

test("a manual check does not count and restarts the current countdown", async () => {
  const h = await openOffline();
  await h.run(10000);
  await h.click();
  await h.answer(0, { connected: false, code: "timeout" });
  assert.strictEqual(await h.status(), "The hosted service did not respond within eight seconds." + next(15, 1));
  await h.run(14999);
  assert.strictEqual((await h.calls()).length, 1);
  await h.run(1);
  assert.strictEqual((await h.calls()).length, 2);
  await h.answer(1, { connected: false, code: "timeout" });
  assert.strictEqual(await h.status(), "The hosted service did not respond within eight seconds." + next(60, 2));
});

test("a connected answer and a failed call both stop the controller for good", async () => {
  for (const outcome of ["connected", "rejected"]) {
    const h = await openOffline();
    await h.click();
    if (outcome === "connected") await h.answer(0, { connected: true, code: "connected", http_status: 200 });
    else await h.fail(0);
    const text = outcome === "connected" ? "Connected. Opening Quorlin…" : FAILED;
    assert.strictEqual(await h.status(), text);
    await h.setHidden(true);
    await h.setHidden(false);
    await h.run(3600000);
    await h.click();
    assert.strictEqual(await h.status(), text, outcome);
    assert.strictEqual(await h.disabled(), true, outcome);
    assert.strictEqual((await h.calls()).length, 1, outcome);
  }
});

test("the command function: the public global, else the internal one, else a failure", async () => {
  const internal = await openOffline({ native: "internal" });
  await internal.click();
  assert.deepStrictEqual(await internal.calls(), [["desktop_retry_console"]]);

  const none = await openOffline({ native: "none" });
  const message = await none.page.evaluate(() =>
    window.__mounted.invoke("desktop_retry_console").then(() => "resolved", (e) => e.message));
  assert.strictEqual(message, "Native connection unavailable");
  await none.click();
  assert.strictEqual(await none.status(), FAILED);
  assert.strictEqual(await none.disabled(), true);
  assert.deepStrictEqual(none.errors, []);
});

test("a hidden document runs no automatic check and resumes when shown", async () => {
  const h = await openOffline();
  await h.run(5000);
  await h.setHidden(true);
  await h.run(3600000);
  assert.deepStrictEqual(await h.calls(), []);
  await h.setHidden(false);
  assert.strictEqual(await h.status(), "Connection checks resumed." + next(15, 1));
  await h.run(14999);
  assert.deepStrictEqual(await h.calls(), []);
  await h.run(1);
  assert.strictEqual((await h.calls()).length, 1);

  // Shown again while a check runs: no second countdown.
  await h.setHidden(true);
  await h.setHidden(false);
  assert.strictEqual(await h.status(), CHECKING);
  // A failure while hidden shows its message but schedules nothing; a manual check still runs.
  await h.setHidden(true);
  await h.answer(0, { connected: false, code: "timeout" });
  assert.strictEqual(await h.status(), "The hosted service did not respond within eight seconds." + next(60, 2));
  await h.run(3600000);
  assert.strictEqual((await h.calls()).length, 1);
  await h.click();
  assert.strictEqual((await h.calls()).length, 2);
});

test("pagehide disposes the controller, and a late answer changes nothing", async () => {
  const h = await openOffline();
  await h.click();
  await h.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide")));
  await h.answer(0, { connected: false, code: "timeout" });
  assert.strictEqual(await h.status(), CHECKING);
  await h.run(3600000);
  assert.strictEqual((await h.calls()).length, 1);
  assert.strictEqual(await h.disabled(), true);
});

test("schedule and cancel: one check timer at a time, dispose cancels both timers", async () => {
  // The controller loaded where a module object exists, with injected timer functions.
  const source = ownAssets().get("/connection.js").body.toString("utf8");
  const mod = { exports: {} };
  new Function("module", "window", source)(mod, undefined);
  const timers = new Map();
  let nextId = 1;
  const schedule = (fn, ms) => { const id = nextId++; timers.set(id, { fn, ms }); return id; };
  const cancel = (id) => timers.delete(id);
  const listeners = {};
  const target = () => ({ addEventListener: (t, f) => { listeners[t] = f; }, removeEventListener: (t) => { delete listeners[t]; } });
  const button = Object.assign(target(), { disabled: false });
  const status = { textContent: "" };
  const doc = Object.assign(target(), { hidden: false });
  let answer;
  const invoke = () => new Promise((resolve) => { answer = resolve; });
  const controller = mod.exports.mount({ button, status, document: doc, invoke, schedule, cancel });
  assert.deepStrictEqual([...timers.values()].map((t) => t.ms), [15000]);
  listeners.click();
  assert.strictEqual(timers.size, 0);
  answer({ connected: false, code: "timeout" });
  await new Promise((r) => setImmediate(r));
  assert.deepStrictEqual([...timers.values()].map((t) => t.ms).sort(), [10000, 15000]);
  controller.dispose();
  assert.strictEqual(timers.size, 0);
  assert.deepStrictEqual(Object.keys(listeners), []);
});
