"use strict";
const test = require("node:test");
const assert = require("node:assert");
const { launch } = require("./harness");
const { openWithStub } = require("./native_stub");

let browser, context;
test.before(async () => ({ browser, context } = await launch()));
test.after(async () => browser && browser.close());

const guide = (tool, kind, ready = false, message = "Do this.") => ({
  tool, accessibility: kind !== "accessibility", automation: kind !== "automation", ready,
  pane: kind === "accessibility" || kind === "automation" ? kind : null, kind, title: `${kind} title`,
  steps: [`${kind} one`, `${kind} two`], message,
});
const FIRST_WAIT = "If the switch already looks on, that row is often a previous DMG. Select it, click minus to remove, plus, pick /Applications/Quorlin.app, turn ON, then click I’ve turned it on.";
const AGAIN_WAIT = "If the switch already looks on, that row is often a previous DMG. Remove it with minus, add /Applications/Quorlin.app with plus, turn it on, then click I’ve turned it on.";

async function openCoach(first) {
  const h = await openWithStub(context, "coach.html");
  if (first !== undefined) await h.answer("macos_control_status", first);
  h.stage = () => h.page.$eval("#stage", (s) => s.innerText.replace(/\s+/g, " ").trim());
  h.steps = () => h.page.$$eval("#steps li", (l) => l.map((i) => i.textContent));
  h.buttons = async () => [await h.visible("#confirm"), await h.visible("#settings"), await h.visible("#relaunch")];
  h.statusCalls = async () => (await h.calls()).filter(([c]) => c === "macos_control_status");
  return h;
}

test("each guide kind gets its stage and its buttons", async () => {
  const cases = [
    ["accessibility", "Privacy & Security Finder Quorlin 👉 Terminal", [true, true, true]],
    ["automation", "Privacy & Security System Events Cursor 👉 Terminal", [true, true, true]],
    ["docker", "🐳 If a password box appears, that is the one click we need from you.", [true, false, false]],
    ["cli", "No Settings toggle CLI only", [true, false, false]],
    ["unknown", "Privacy & Security Finder Quorlin 👉 Terminal", [true, true, true]],
  ];
  for (const [kind, stage, buttons] of cases) {
    const h = await openCoach();
    assert.strictEqual(await h.text("#title"), "Turn on Quorlin");
    assert.strictEqual(await h.text("#wait"), FIRST_WAIT);
    assert.deepStrictEqual(await h.calls(), [["macos_control_status", { tool: "cursor" }]]);
    await h.answer("macos_control_status", guide("cursor", kind));
    assert.strictEqual(await h.stage(), stage, kind);
    assert.deepStrictEqual(await h.buttons(), buttons, kind);
    assert.strictEqual(await h.text("#title"), `${kind} title`);
    assert.strictEqual(await h.text("#lede"), "Do this.");
    assert.deepStrictEqual(await h.steps(), [`${kind} one`, `${kind} two`]);
    await h.page.close();
  }
  const empty = await openCoach({ kind: "automation", title: "", message: "" });
  assert.strictEqual(await empty.text("#title"), "Turn this on");
  assert.strictEqual(await empty.text("#lede"), "");
});

test("ticks every 900 ms for the current tool, none while one is unanswered", async () => {
  const h = await openCoach();
  await h.run(2700);
  // The load call is still out: no tick asks meanwhile.
  assert.strictEqual((await h.statusCalls()).length, 1);
  await h.answer("macos_control_status", guide("docker", "docker"));
  await h.run(900);
  assert.deepStrictEqual((await h.statusCalls()).at(-1), ["macos_control_status", { tool: "docker" }]);
  assert.strictEqual((await h.statusCalls()).length, 2);
  await h.run(1800);
  assert.strictEqual((await h.statusCalls()).length, 2);
  // Same kind, other message: nothing re-renders.
  await h.answer("macos_control_status", guide("docker", "docker", false, "Other words."));
  assert.strictEqual(await h.text("#lede"), "Do this.");
  await h.run(900);
  assert.strictEqual((await h.statusCalls()).length, 3);
  // Another kind renders.
  await h.answer("macos_control_status", guide("docker", "cli", false, "Now a CLI."));
  assert.strictEqual(await h.text("#lede"), "Now a CLI.");
  await h.run(900);
  await h.reject("macos_control_status", "boom");
  await h.run(900);
  assert.strictEqual((await h.statusCalls()).length, 5);
  assert.deepStrictEqual(h.errors, []);
});

test("a ready answer: Got it., the switch on, buttons gone, one hide 600 ms later, no more ticks", async () => {
  const h = await openCoach(guide("cursor", "automation"));
  await h.run(900);
  await h.answer("macos_control_status", guide("cursor", "ready", true));
  assert.strictEqual(await h.text("#wait"), "Got it.");
  assert.strictEqual(await h.page.$eval("#target-switch", (s) => s.classList.contains("on")), true);
  assert.deepStrictEqual(await h.buttons(), [false, false, false]);
  await h.run(599);
  assert.strictEqual((await h.names()).includes("hide_permission_coach"), false);
  await h.run(1);
  await h.run(5000);
  assert.deepStrictEqual((await h.names()).filter((n) => n === "hide_permission_coach"), ["hide_permission_coach"]);
  assert.strictEqual((await h.statusCalls()).length, 2);
});

test("I’ve turned it on saves, finishes whatever the answer, and a later guide brings it back", async () => {
  for (const outcome of ["answer", "reject"]) {
    const h = await openCoach(guide("cursor", "accessibility"));
    await h.click("#confirm");
    assert.strictEqual(await h.disabled("#confirm"), true);
    assert.strictEqual(await h.text("#wait"), "Saving…");
    assert.deepStrictEqual((await h.calls()).at(-1), ["confirm_macos_permission", { tool: "cursor" }]);
    if (outcome === "answer") await h.answer("confirm_macos_permission", guide("cursor", "ready", true));
    else await h.reject("confirm_macos_permission", "x");
    assert.strictEqual(await h.text("#wait"), "Got it.", outcome);

    await h.emit("permission-coach", guide("docker", "docker"));
    assert.deepStrictEqual(await h.buttons(), [true, false, false], outcome);
    assert.strictEqual(await h.disabled("#confirm"), false, outcome);
    assert.strictEqual(await h.text("#wait"), AGAIN_WAIT, outcome);
    assert.strictEqual(await h.page.$eval("#wait", (w) => w.className), "wait", outcome);
    await h.run(900);
    assert.deepStrictEqual((await h.statusCalls()).at(-1), ["macos_control_status", { tool: "docker" }], outcome);
    await h.click("#confirm");
    assert.deepStrictEqual((await h.calls()).at(-1), ["confirm_macos_permission", { tool: "docker" }], outcome);
    await h.page.close();
  }
  const h = await openCoach(guide("cursor", "accessibility"));
  await h.emit("permission-coach", guide("cursor", "ready", true));
  assert.strictEqual(await h.text("#wait"), "Got it.");
});

test("Open Settings again asks for the pane of the guide; Relaunch relaunches", async () => {
  for (const [kind, pane] of [["automation", "automation"], ["accessibility", "accessibility"], ["other", "accessibility"]]) {
    const h = await openCoach(guide("cursor", kind));
    await h.click("#settings");
    assert.deepStrictEqual((await h.calls()).at(-1), ["open_macos_privacy_pane", { pane }], kind);
    await h.reject("open_macos_privacy_pane", "no");
    assert.strictEqual(await h.text("#wait"), FIRST_WAIT, kind);
    await h.click("#settings");
    await h.answer("open_macos_privacy_pane", guide("cursor", kind));
    assert.strictEqual(await h.text("#wait"), "Settings is open again. Turn on Quorlin, then click I’ve turned it on.", kind);
    await h.page.close();
  }
  const h = await openCoach(guide("cursor", "accessibility"));
  await h.click("#relaunch");
  assert.strictEqual(await h.text("#wait"), "Relaunching…");
  assert.deepStrictEqual((await h.calls()).at(-1), ["relaunch_app", {}]);
});

test("outside the app every call fails quietly and the coach keeps its first guide", async () => {
  const h = await openWithStub(context, "coach.html", { native: false });
  await h.run(2700);
  await h.click("#confirm");
  assert.strictEqual(await h.text("#wait"), "Got it.");
  assert.strictEqual(await h.text("#title"), "Turn on Quorlin");
  assert.deepStrictEqual(h.errors, []);
});
