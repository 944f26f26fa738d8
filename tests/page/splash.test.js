"use strict";
const test = require("node:test");
const assert = require("node:assert");
const { OWN, launch, script } = require("./harness");

const SLOW = "The connection is taking longer than expected. Quit and reopen Quorlin if this screen does not change.";

let browser, context;
test.before(async () => ({ browser, context } = await launch()));
test.after(async () => browser && browser.close());

async function openSplash() {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  // Paused: only the test moves time, so no real milliseconds creep in.
  await page.clock.install({ time: 0 });
  // Far enough ahead that the real time a loaded machine takes to get here never passes it.
  await page.clock.pauseAt(3600000);
  await page.goto(`${OWN}/index.html`);
  return { page, errors, status: () => page.textContent("#status") };
}

test("the splash shows its texts and the drawn logo", async () => {
  const { page, status } = await openSplash();
  assert.strictEqual(await page.title(), "Quorlin");
  assert.strictEqual(await page.textContent("h1"), "Quorlin");
  assert.strictEqual(await status(), "Starting Quorlin…");
  const logo = await page.$eval("img", (img) => [img.complete, img.naturalWidth, img.naturalHeight, img.getBoundingClientRect().width]);
  assert.deepStrictEqual(logo, [true, 500, 500, 88]);
});

test("the slow-start notice appears at 45 s, once", async () => {
  const { page, status, errors } = await openSplash();
  await page.clock.runFor(44999);
  assert.strictEqual(await status(), "Starting Quorlin…");
  await page.clock.runFor(1);
  assert.strictEqual(await status(), SLOW);
  await page.evaluate(() => { document.getElementById("status").textContent = "later text"; });
  await page.clock.runFor(600000);
  assert.strictEqual(await status(), "later text");
  assert.deepStrictEqual(errors, []);
});

test("a start-up error written by the desktop is final", async () => {
  const { page, status } = await openSplash();
  await page.clock.runFor(10000);
  await page.evaluate(script("splash-error", 'bridge "quoted"\nfailed </script>'));
  const expected = 'Couldn’t start: bridge "quoted"\nfailed </script>';
  assert.strictEqual(await status(), expected);
  assert.strictEqual(await page.$eval("#status", (el) => el.dataset.final), "1");
  await page.clock.runFor(600000);
  assert.strictEqual(await status(), expected);
});

test("neither the notice nor the error script fails without the status element", async () => {
  const { page, errors } = await openSplash();
  await page.evaluate(() => document.getElementById("status").remove());
  await page.evaluate(script("splash-error", "boom"));
  await page.clock.runFor(46000);
  assert.deepStrictEqual(errors, []);
});
