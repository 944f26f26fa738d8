"use strict";
const test = require("node:test");
const assert = require("node:assert");
const { OWN, launch } = require("./harness");

const OPTIONAL = {
  available: true, channel_verified: true, current_version: "0.1.47", version: "0.1.48",
  notes: "Faster sync.\nFewer prompts.", mandatory: false, min_version: null, force: false, can_defer: true,
  honesty: null, endpoint: "https://downloads.test/downloads/latest.json", check_id: "c1",
};
const FORCED = { ...OPTIONAL, mandatory: true, force: true, can_defer: false, check_id: "c2" };
const CURRENT = {
  ...OPTIONAL, available: false, version: null, notes: null, check_id: null,
  honesty: "You're on 0.1.47. No newer signed release.",
};
const STOPPED = "The update stopped. Quorlin is still running safely; read the message above before trying again.";

let browser, context;
test.before(async () => ({ browser, context } = await launch()));
test.after(async () => browser && browser.close());

// The framework's page object is a stub: every call waits for the test to answer it, events
// come from the test, closing is recorded.
async function openUpdates() {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.addInitScript(() => {
    window.__calls = [];
    window.__handlers = [];
    window.__closed = 0;
    const call = (command, args) => new Promise((resolve, reject) => window.__calls.push({ command, args, resolve, reject }));
    window.__VELTRANE__ = {
      invoke: call,
      listen: (event, fn) => {
        window.__handlers.push({ event, fn });
        return Promise.resolve(() => {});
      },
      window: { close: () => { window.__closed++; return Promise.resolve(); } },
    };
    window.__emit = (payload) => window.__handlers.forEach((h) => h.fn({ event: h.event, payload }));
  });
  await page.goto(`${OWN}/update.html`);
  await page.waitForFunction(() => window.__calls.length === 1);
  const text = (sel) => page.$eval(sel, (e) => e.textContent);
  const visible = (sel) => page.$eval(sel, (e) => !e.hidden);
  return {
    page, errors, text, visible,
    calls: () => page.evaluate(() => window.__calls.map((c) => [c.command, c.args])),
    answer: (i, value) => page.evaluate(([i, v]) => window.__calls[i].resolve(v), [i, value]),
    fail: (i, e) => page.evaluate(([i, e]) => window.__calls[i].reject(e), [i, e]),
    emit: (p) => page.evaluate((p) => window.__emit(p), p),
    click: (sel) => page.click(sel, { force: true }),
    state: () => page.evaluate(() => ({
      title: document.getElementById("title").textContent,
      status: document.getElementById("status").textContent,
      badge: document.getElementById("version").hidden ? null : document.getElementById("version").textContent,
      notes: document.getElementById("notes").hidden ? null : document.getElementById("notes").textContent,
      error: document.getElementById("error").hidden ? null : document.getElementById("error").textContent,
      later: document.getElementById("later").hidden ? null : document.getElementById("later").textContent,
      recheck: !document.getElementById("recheck").hidden,
      install: document.getElementById("install").hidden ? null : document.getElementById("install").textContent,
      disabled: ["later", "recheck", "install"].map((id) => document.getElementById(id).disabled),
    })),
    settle: () => page.evaluate(() => new Promise((r) => setTimeout(r, 0))),
  };
}

test("the page before and after an optional release is found", async () => {
  const h = await openUpdates();
  assert.strictEqual(await h.page.title(), "Quorlin update");
  assert.strictEqual(await h.page.getAttribute("html", "lang"), "en");
  assert.match(await h.page.getAttribute("meta[http-equiv]", "content"),
    /^default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self'; connect-src 'none'$/);
  assert.deepStrictEqual(await h.page.$eval(".brand img", (i) => [i.getAttribute("src"), i.width, i.height, i.naturalWidth > 0]),
    ["logo.png", 38, 38, true]);
  assert.strictEqual(await h.text(".brand strong"), "Quorlin");
  assert.strictEqual(await h.text(".brand span"), "Updates for Mac");
  assert.strictEqual(await h.text(".fine"), "Every update is signed and verified before installation.");
  assert.strictEqual(await h.page.getAttribute("#status", "role"), "status");
  assert.strictEqual(await h.page.getAttribute("#error", "role"), "alert");
  assert.deepStrictEqual(await h.page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(246, 244, 241)");
  assert.deepStrictEqual(await h.calls(), [["check_for_update", undefined]]);
  assert.deepStrictEqual(await h.state(), {
    title: "Checking for updates", status: "Checking the secure release channel…", badge: null, notes: null,
    error: null, later: "Later", recheck: false, install: null, disabled: [true, true, true],
  });
  await h.answer(0, OPTIONAL);
  await h.settle();
  assert.deepStrictEqual(await h.state(), {
    title: "A better Quorlin is ready",
    status: "Version 0.1.48 is ready. You can install now, or keep working and update later.",
    badge: "Version 0.1.48 is ready", notes: "Faster sync.\nFewer prompts.", error: null,
    later: "Later", recheck: true, install: "Install update", disabled: [false, false, false],
  });
  // Notes are text, never markup.
  await h.click("#recheck");
  await h.answer(1, { ...OPTIONAL, notes: "<img src=x onerror=alert(1)>" });
  await h.settle();
  assert.strictEqual(await h.page.$$eval("#notes *", (els) => els.length), 0);
  assert.deepStrictEqual(h.errors, []);
});

test("results without an update", async () => {
  const cases = [
    [CURRENT, "Quorlin is up to date", "You're on 0.1.47. No newer signed release."],
    [{ ...CURRENT, channel_verified: false, honesty: null }, "Update check unavailable",
      "Quorlin could not verify the signed release channel. Nothing was installed."],
  ];
  for (const [result, title, status] of cases) {
    const h = await openUpdates();
    await h.answer(0, result);
    await h.settle();
    const s = await h.state();
    assert.deepStrictEqual([s.title, s.status, s.badge, s.notes, s.install, s.later, s.recheck],
      [title, status, null, null, null, "Later", true]);
  }
});

test("a required update hides Later, also after a rejected re-check", async () => {
  const h = await openUpdates();
  await h.answer(0, FORCED);
  await h.settle();
  let s = await h.state();
  assert.deepStrictEqual([s.title, s.status, s.later, s.install], [
    "Update required",
    "Version 0.1.48 is required to continue. Install it now to keep your workspace secure and current.",
    null, "Install required update",
  ]);
  await h.click("#recheck");
  await h.fail(1, "An update operation is already running. Wait for its result.");
  await h.settle();
  s = await h.state();
  assert.deepStrictEqual(s, {
    title: "Update check unavailable", status: "Quorlin kept running. No update was installed.", badge: null,
    notes: "Faster sync.\nFewer prompts.", error: "An update operation is already running. Wait for its result.",
    later: null, recheck: true, install: null, disabled: [false, false, false],
  });
});

test("progress events", async () => {
  const h = await openUpdates();
  await h.answer(0, OPTIONAL);
  await h.settle();
  const bar = () => h.page.$eval("#progress", (p) => ({
    shown: !p.hidden, value: p.hasAttribute("value") ? p.value : null, max: p.max,
  }));
  const cases = [
    [{ phase: "downloading", downloaded: 5767168, total: 11534336 }, "Downloading update… 6 MB received.",
      { shown: true, value: 5767168, max: 11534336 }],
    [{ phase: "downloading", downloaded: 0, total: null }, "Downloading update… 0 MB received.",
      { shown: true, value: null, max: 11534336 }],
    [{ phase: "downloading", downloaded: 1572863, total: 0 }, "Downloading update… 1 MB received.",
      { shown: true, value: null, max: 11534336 }],
    [{ phase: "installing", downloaded: 9, total: 9 }, "Signature verified. Installing update…",
      { shown: true, value: 9, max: 9 }],
    [{ phase: "restarting", downloaded: 0, total: null }, "Update installed. Restarting Quorlin…",
      { shown: true, value: null, max: 9 }],
  ];
  for (const [payload, status, expected] of cases) {
    await h.emit(payload);
    assert.strictEqual(await h.text("#status"), status, JSON.stringify(payload));
    assert.deepStrictEqual(await bar(), expected, JSON.stringify(payload));
  }
});

test("two presses send one install; a rejection makes the page usable again", async () => {
  const h = await openUpdates();
  await h.answer(0, OPTIONAL);
  await h.settle();
  await h.click("#install");
  await h.click("#install");
  await h.click("#later");
  await h.click("#recheck");
  assert.deepStrictEqual((await h.calls()).slice(1), [["install_update", { checkId: "c1" }]]);
  assert.deepStrictEqual((await h.state()).disabled, [true, true, true]);
  await h.emit({ phase: "downloading", downloaded: 10, total: 100 });
  await h.fail(1, "The update file was not signed with this app's updater key (bad). Nothing was installed.");
  await h.settle();
  const s = await h.state();
  assert.deepStrictEqual([s.status, s.error, s.disabled], [STOPPED,
    "The update file was not signed with this app's updater key (bad). Nothing was installed.", [false, false, false]]);
  assert.strictEqual(await h.visible("#progress"), false);
  // A rejection that is not a text shows its message, or the fallback.
  await h.click("#install");
  await h.page.evaluate(() => window.__calls[2].reject(new Error("boom")));
  await h.settle();
  assert.strictEqual((await h.state()).error, "boom");
  await h.click("#install");
  await h.page.evaluate(() => window.__calls[3].reject({}));
  await h.settle();
  assert.strictEqual((await h.state()).error, "The update operation could not finish.");
});

test("Later defers and closes; a refused deferral keeps the window", async () => {
  const h = await openUpdates();
  await h.answer(0, OPTIONAL);
  await h.settle();
  await h.click("#later");
  assert.deepStrictEqual((await h.calls())[1], ["defer_update", undefined]);
  await h.answer(1, null);
  await h.settle();
  assert.strictEqual(await h.page.evaluate(() => window.__closed), 1);
  await h.click("#later");
  await h.fail(2, "This update is required and cannot be deferred.");
  await h.settle();
  assert.strictEqual(await h.page.evaluate(() => window.__closed), 1);
  assert.strictEqual((await h.state()).error, "This update is required and cannot be deferred.");
});
