"use strict";
// The scripts the desktop runs in the main window, as the hand-over builds them.
const test = require("node:test");
const assert = require("node:assert");
const { OWN, CONSOLE, launch, script } = require("./harness");

const GATEWAY = "https://gateway.test";
const BRIDGE = "http://127.0.0.1:3517";
const TOKEN = "br_" + "ab".repeat(32);
const PAYLOAD = { bridgeToken: TOKEN, bridgeUrl: BRIDGE, gatewayUrl: GATEWAY, mode: "hosted", version: "0.1.47" };

const cardBody = (heading, extra = "") => `<div class="panel-card"><h3>${heading}</h3>${extra}</div>`;
const consolePages = {
  "/settings": '<div class="chat-inner"><p id="first">x</p></div><main id="m"></main>',
  "/app/settings/": '<main id="m"><p id="first">x</p></main>',
  "/settings/profile": '<main id="m"></main>',
  "/settingsx": '<main id="m"></main>',
  "/body/settings": '<p id="first">x</p>',
  "/legacy":
    '<section class="workspace" style="display:none">w</section><div class="workspace-body" style="display:none">b</div>' +
    cardBody("Control Cursor / Claude") +
    cardBody("  control   cursor/CLAUDE ") +
    cardBody("Control Cursor / Claude", '<div class="sidebar"></div>') +
    cardBody("Control Cursor / Claude", '<div class="workspace-body"></div>') +
    '<div class="panel-card workspace"><h2>Control Cursor / Claude</h2></div>' +
    cardBody("Control Cursor / Claude now") +
    cardBody("About Control Cursor / Claude") +
    '<h4>Control Cursor / Claude</h4>' +
    '<div class="panel-card"><div><h1>Control Cursor /Claude</h1></div></div>',
};

let browser, context;
test.before(async () => ({ browser, context } = await launch({ consolePages })));
test.after(async () => browser && browser.close());

async function open(url, { fakeClock = false } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  if (fakeClock) {
    await page.clock.install({ time: 0 });
    // Far enough ahead that the real time a loaded machine takes to get here never passes it.
    await page.clock.pauseAt(3600000);
  }
  await page.goto(url);
  return { page, errors };
}

const global = (page) => page.evaluate(() => ({
  payload: window.__QUORLIN__ === undefined ? null : window.__QUORLIN__,
  gateway: sessionStorage.getItem("vtr_gateway_url"),
  bridge: sessionStorage.getItem("vtr_bridge_url"),
}));
const handed = { payload: PAYLOAD, gateway: GATEWAY, bridge: BRIDGE };
const nothing = { payload: null, gateway: null, bridge: null };

test("the init script hands the payload to every console document and to no other", async () => {
  const init = script("payload", CONSOLE, GATEWAY, BRIDGE, TOKEN, "hosted");
  const ctx = await browser.newContext();
  await ctx.route("**/*", (r) => r.fulfill({ status: 200, contentType: "text/html", body: "<html><body>x</body></html>" }));
  await ctx.addInitScript(init);
  const page = await ctx.newPage();
  const cases = [
    [`${CONSOLE}/`, handed],
    [`${CONSOLE}/deep/page?x=1`, handed],
    [`${CONSOLE}:443/`, handed],
    ["https://console.test.evil.net/", nothing],
    ["https://evil.net/console.test/", nothing],
    ["http://console.test/", nothing],
    ["https://console.test:8443/", nothing],
    [`${OWN}/index.html`, nothing],
  ];
  for (const [url, expected] of cases) {
    await page.goto(url);
    assert.deepStrictEqual(await global(page), expected, url);
  }
  await ctx.close();
});

test("the configuration script on the splash page replaces it with the console", async () => {
  const { page } = await open(`${OWN}/index.html`);
  const configure = script("configure", `${CONSOLE}/`, GATEWAY, BRIDGE, TOKEN, "hosted");
  assert.strictEqual(configure.split("\n").filter(Boolean).length, 3);
  const before = await page.evaluate(() => history.length);
  const loaded = page.waitForURL(`${CONSOLE}/`);
  await page.evaluate(configure);
  await loaded;
  // No history entry, and the console document does not inherit the splash page's global.
  assert.strictEqual(await page.evaluate(() => history.length), before);
  assert.deepStrictEqual(await global(page), nothing);
});

test("the configuration script on a console page configures it in place", async () => {
  const { page } = await open(`${CONSOLE}/settings`);
  await page.evaluate(script("configure", CONSOLE, GATEWAY, BRIDGE, TOKEN, "hosted"));
  await page.waitForTimeout(200);
  assert.strictEqual(page.url(), `${CONSOLE}/settings`);
  assert.deepStrictEqual(await global(page), handed);
});

test("the configuration script gives a look-alike origin nothing and sends it to the console", async () => {
  for (const url of ["https://console.test.evil.net/", "http://console.test/"]) {
    const { page } = await open(url);
    const loaded = page.waitForURL(`${CONSOLE}/`);
    // The completion value is read in the old document, before the replacement loads.
    const seen = await page.evaluate(script("configure", CONSOLE, GATEWAY, BRIDGE, TOKEN, "hosted") +
      "\n;JSON.stringify([typeof window.__QUORLIN__, sessionStorage.length, location.href])");
    assert.deepStrictEqual(JSON.parse(seen), ["undefined", 0, url]);
    await loaded;
    await page.close();
  }
});

test("the page guard inserts one settings card, on the settings page only", async () => {
  const guard = script("guard");
  const cases = [
    ["/settings", "chat-inner"],
    ["/app/settings/", "m"],
    ["/body/settings", "body"],
    ["/settings/profile", null],
    ["/settingsx", null],
  ];
  for (const [path, host] of cases) {
    const { page, errors } = await open(`${CONSOLE}${path}`);
    for (let i = 0; i < 5; i++) await page.evaluate(guard);
    const found = await page.$$eval("#quorlin-mac-setup-card", (cards) => cards.map((c) => ({
      host: c.parentElement.id || c.parentElement.className || c.parentElement.tagName.toLowerCase(),
      first: c.parentElement.firstElementChild === c,
      className: c.className,
      margin: c.style.marginBottom,
      heading: [c.querySelector("h3").textContent, c.querySelector("h3").style.margin],
      text: [c.querySelector("p.muted").textContent, c.querySelector("p.muted").style.marginTop],
      button: (({ type, className, textContent, style }) => [type, className, textContent, style.marginTop,
        style.width, style.padding, style.fontWeight])(c.querySelector("button")),
    })));
    if (!host) {
      assert.deepStrictEqual(found, [], path);
    } else {
      assert.deepStrictEqual(found, [{
        host, first: true, className: "panel-card", margin: "16px",
        heading: ["Connect tools on this Mac", "0px"],
        text: ["Review optional Docker, editor, command-line and computer-control tools on this Mac. Detection alone does not grant permission or confirm that a workflow is available.", "8px"],
        button: ["button", "primary", "Set up this Mac", "12px", "100%", "14px 16px", "650"],
      }], path);
    }
    assert.deepStrictEqual(errors, [], path);
    await page.close();
  }
});

test("the page guard hides the old control card and shows hidden workspaces", async () => {
  const { page } = await open(`${CONSOLE}/legacy`);
  await page.evaluate(script("guard"));
  const state = await page.evaluate(() => ({
    workspace: document.querySelector("section.workspace").style.display,
    body: document.querySelector(".workspace-body").style.display,
    cards: [...document.querySelectorAll("body > .panel-card")].map((c) => c.style.display === "none"),
  }));
  assert.deepStrictEqual(state, {
    workspace: "",
    body: "",
    cards: [true, true, false, false, false, false, false, true],
  });
});

test("one timer per document repeats both steps every 500 ms", async () => {
  const { page } = await open(`${CONSOLE}/settings`, { fakeClock: true });
  await page.evaluate(() => {
    window.__intervals = 0;
    const real = window.setInterval;
    window.setInterval = (...a) => { window.__intervals++; return real(...a); };
  });
  const guard = script("guard");
  for (let i = 0; i < 3; i++) await page.evaluate(guard);
  assert.strictEqual(await page.evaluate(() => [window.__intervals, window.__quorlinPageGuards]).then(JSON.stringify), "[1,true]");
  await page.evaluate(() => {
    document.getElementById("quorlin-mac-setup-card").remove();
    document.body.insertAdjacentHTML("beforeend", '<div class="panel-card" id="late"><h3>Control Cursor / Claude</h3></div>');
  });
  await page.clock.runFor(499);
  assert.strictEqual(await page.$$eval("#quorlin-mac-setup-card", (c) => c.length), 0);
  await page.clock.runFor(1);
  assert.strictEqual(await page.$$eval("#quorlin-mac-setup-card", (c) => c.length), 1);
  assert.strictEqual(await page.$eval("#late", (c) => c.style.display), "none");
});

test("the setup button opens the setup window through the framework, when there is one", async () => {
  for (const native of ["public", "internal", "none"]) {
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e));
    await page.addInitScript((native) => {
      window.__calls = [];
      const fake = (...args) => { window.__calls.push(args); return Promise.reject("refused"); };
      if (native === "public") window.__VELTRANE__ = { invoke: fake };
      if (native === "internal") window.__VELTRANE_INTERNALS__ = { invoke: fake };
    }, native);
    await page.goto(`${CONSOLE}/settings`);
    await page.evaluate(script("guard"));
    await page.click("#quorlin-mac-setup-card button");
    await page.waitForTimeout(50);
    assert.deepStrictEqual(await page.evaluate(() => window.__calls), native === "none" ? [] : [["open_setup_window"]], native);
    assert.deepStrictEqual(errors, [], native);
    await page.close();
  }
});
