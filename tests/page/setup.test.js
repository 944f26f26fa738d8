"use strict";
const test = require("node:test");
const assert = require("node:assert");
const { launch } = require("./harness");
const { openWithStub } = require("./native_stub");

let browser, context;
test.before(async () => ({ browser, context } = await launch()));
test.after(async () => browser && browser.close());

const tool = (name, label, installed, connected, app, cli) => ({
  name, label, kind: name === "zuviri" ? "computer_use" : "ide", installed, connected,
  app_path: app ? `/Applications/${label}.app` : null, cli_path: cli ? `/usr/local/bin/${name}` : null,
});
const builder = (installed) => tool("zuviri", "Quorlin Computer Use", installed, installed, false, installed);
const docker = (installed, running) => ({
  installed, engine_running: running, skipped: running, app_path: installed ? "/Applications/Docker.app" : null,
  cli_path: null, message: running ? "Docker is installed and its engine is running." : installed
    ? "Docker Desktop is installed, but its engine is stopped." : "Docker was not detected.",
});
const ides = (cursor, claude, codex) => [tool("cursor", "Cursor", ...cursor), tool("claude", "Claude Code", ...claude),
  tool("codex", "Codex", ...codex)];
const NONE = [false, false, false, false];

async function openSetup(tools, status) {
  const h = await openWithStub(context, "setup.html");
  if (tools !== undefined) {
    await h.answer("list_local_tools", tools);
    if (status === "reject") await h.reject("docker_status", "probe failed");
    else if (status !== undefined) await h.answer("docker_status", status);
  }
  h.rows = () => h.page.$$eval("#tool-rows .row", (rows) => rows.map((r) => {
    const b = r.querySelector("button");
    return [r.querySelector(".label").textContent, r.querySelector(".pill").textContent,
      r.querySelector(".pill span").className, b ? (b.disabled ? "disabled" : b.className || "plain") : "none"];
  }));
  h.error = async () => ((await h.visible("#error")) ? h.text("#error") : null);
  return h;
}

test("load: the fixed texts, then a row, pill and button per tool state", async () => {
  const h = await openSetup();
  assert.strictEqual(await h.text("h1"), "Set up this Mac");
  assert.strictEqual(await h.text("#docker-status"), "Checking…");
  assert.strictEqual(await h.text("#builder-status"), "Checking…");
  assert.strictEqual(await h.text("#footer"), "Skip for now");
  assert.deepStrictEqual(await h.names(), ["list_local_tools"]);
  await h.answer("list_local_tools", [builder(false),
    tool("cursor", "Cursor", true, true, true, true), tool("claude", "Claude Code", true, false, false, true),
    tool("codex", "Codex", false, false, false, false), tool("other", "Other", true, false, true, false)]);
  assert.deepStrictEqual(await h.names(), ["list_local_tools", "docker_status"]);
  await h.answer("docker_status", docker(false, false));
  assert.deepStrictEqual(await h.rows(), [
    ["Cursor", "Selected for use · app · CLI", "green", "none"],
    ["Claude Code", "Found on this Mac · CLI", "green", "main"],
    ["Codex", "Not on this Mac", "amber", "disabled"],
    ["Other", "Found on this Mac · app", "green", "main"],
  ]);
  assert.strictEqual(await h.text("#builder-status"),
    "Install the optional local builder when a supported workflow needs it.");
  assert.strictEqual(await h.visible("#builder-install"), true);
  assert.strictEqual(await h.visible("#builder-remove"), false);
  assert.strictEqual(await h.error(), null);
  assert.deepStrictEqual(h.errors, []);
});

test("the footer reads Done only when the setup is complete", async () => {
  const cases = [
    ["engine, builder, every installed tool connected", [builder(true), ...ides([true, true, true, true], NONE, NONE)], docker(true, true), "Done"],
    ["an installed tool not connected", [builder(true), ...ides([true, true, true, true], NONE, [true, false, false, true])], docker(true, true), "Skip for now"],
    ["engine stopped", [builder(true), ...ides(NONE, NONE, NONE)], docker(true, false), "Skip for now"],
    ["no builder", [builder(false), ...ides(NONE, NONE, NONE)], docker(true, true), "Skip for now"],
    ["no Docker answer", [builder(true), ...ides(NONE, NONE, NONE)], "reject", "Skip for now"],
    ["a listing that is not a list", { tools: [] }, docker(true, true), "Skip for now"],
  ];
  for (const [name, tools, status, footer] of cases) {
    const h = await openSetup(tools, status);
    assert.strictEqual(await h.text("#footer"), footer, name);
    await h.page.close();
  }
});

test("the Docker card per status", async () => {
  const cases = [
    [docker(false, false), "Docker was not detected.", true, false],
    [docker(true, false), "Docker Desktop is installed, but its engine is stopped.", false, true],
    [docker(true, true), "Docker is installed and its engine is running.", false, false],
    ["reject", "Could not check Docker on this Mac.", false, false],
  ];
  for (const [status, line, install, start] of cases) {
    const h = await openSetup([builder(false)], status);
    const name = JSON.stringify(status);
    assert.strictEqual(await h.text("#docker-status"), line, name);
    assert.strictEqual(await h.visible("#docker-install"), install, name);
    assert.strictEqual(await h.visible("#docker-start"), start, name);
    await h.page.close();
  }
});

test("Connect: reload on success; the coach only for Cursor on a text naming a permission", async () => {
  const cases = [
    ["cursor", "System Settings is open on Automation. Allow Quorlin → Cursor.", true],
    ["cursor", "Quorlin needs ACCESSIBILITY to open Cursor.", true],
    ["cursor", "Something automation-ish went wrong", true],
    ["cursor", "Permission denied (os error 13)", false],
    ["codex", "System Settings is open on Automation.", false],
  ];
  for (const [key, text, coach] of cases) {
    const h = await openSetup([builder(false), ...ides([true, false, true, true], NONE, [true, false, false, true])],
      docker(false, false));
    await h.click(`.row[data-tool="${key}"] button`);
    assert.deepStrictEqual((await h.calls()).at(-1), ["connect_local_tool", { name: key }]);
    await h.reject("connect_local_tool", text);
    assert.strictEqual(await h.error(), text);
    const last = (await h.calls()).at(-1);
    assert.deepStrictEqual(last, coach ? ["show_permission_coach", { tool: "cursor" }] : ["connect_local_tool", { name: key }],
      `${key}: ${text}`);
    await h.page.close();
  }
  const h = await openSetup([builder(false), ...ides([true, false, true, true], NONE, NONE)], docker(false, false));
  await h.click('.row[data-tool="cursor"] button');
  await h.answer("connect_local_tool", tool("cursor", "Cursor", true, true, true, true));
  assert.deepStrictEqual((await h.names()).slice(-1), ["list_local_tools"]);
  await h.answer("list_local_tools", [builder(false), ...ides([true, true, true, true], NONE, NONE)]);
  await h.answer("docker_status", docker(false, false));
  assert.deepStrictEqual((await h.rows())[0], ["Cursor", "Selected for use · app · CLI", "green", "none"]);
});

test("Docker install and start, with their fallback texts", async () => {
  const cases = [
    ["#docker-install", "install_docker", "Starting Docker install…", { ok: true, already: false, path: "/x", message: "" },
      "Docker Desktop is installing."],
    ["#docker-install", "install_docker", "Starting Docker install…", "", "Docker install failed. You can skip and use Cursor / Claude / Codex."],
    ["#docker-install", "install_docker", "Starting Docker install…", "Could not download Docker Desktop: timeout", "Could not download Docker Desktop: timeout"],
    ["#docker-start", "start_docker", "Starting Docker Desktop…", { ok: true, already: true, path: "/x", message: "" }, "Docker Desktop is starting."],
    ["#docker-start", "start_docker", "Starting Docker Desktop…", "", "Couldn’t start Docker."],
  ];
  for (const [button, command, starting, outcome, shown] of cases) {
    const h = await openSetup([builder(false)], docker(button === "#docker-start", false));
    await h.click(button);
    assert.strictEqual(await h.disabled(button), true);
    assert.strictEqual(await h.text("#docker-status"), starting);
    assert.strictEqual(await h.visible("#docker-progress"), command === "install_docker");
    const name = `${command} ${JSON.stringify(outcome)}`;
    if (typeof outcome === "object") {
      await h.answer(command, outcome);
      assert.strictEqual(await h.text("#docker-status"), shown, name);
      assert.strictEqual(await h.visible("#docker-progress"), false, name);
      // The Docker reload first, then the coach for Docker.
      assert.deepStrictEqual((await h.names()).slice(-1), ["docker_status"], name);
      await h.answer("docker_status", docker(true, false));
      assert.deepStrictEqual((await h.calls()).at(-1), ["show_permission_coach", { tool: "docker" }], name);
      assert.strictEqual(await h.text("#docker-status"), "Docker Desktop is installed, but its engine is stopped.", name);
    } else {
      await h.reject(command, outcome);
      assert.strictEqual(await h.error(), shown, name);
      assert.strictEqual(await h.disabled(button), false, name);
      assert.strictEqual(await h.visible("#docker-progress"), false, name);
      assert.strictEqual(await h.pending("docker_status"), command === "install_docker" ? 1 : 0, name);
    }
    await h.page.close();
  }
});

test("the builder install freezes the builder card and rows, and only it takes builder progress", async () => {
  const h = await openSetup([builder(false), ...ides([true, false, true, true], NONE, NONE)], docker(false, false));
  await h.emit("install-progress", "Installing packages…");
  assert.strictEqual(await h.text("#builder-status"), "Install the optional local builder when a supported workflow needs it.");
  await h.click("#builder-install");
  assert.strictEqual(await h.text("#builder-install"), "Installing…");
  assert.strictEqual(await h.disabled("#builder-install"), true);
  assert.strictEqual(await h.text("#builder-status"), "Starting install…");
  assert.strictEqual(await h.visible("#builder-progress"), true);
  for (const [payload, docker_line, builder_line] of [
    ["Installing packages…", "Docker was not detected.", "Installing packages…"],
    ["Downloading Docker Desktop…", "Downloading Docker Desktop…", "Installing packages…"],
    ["", "Downloading Docker Desktop…", "Installing packages…"],
    [{ text: "x" }, "Downloading Docker Desktop…", "Installing packages…"],
  ]) {
    await h.emit("install-progress", payload);
    assert.strictEqual(await h.text("#docker-status"), docker_line, JSON.stringify(payload));
    assert.strictEqual(await h.text("#builder-status"), builder_line, JSON.stringify(payload));
  }
  // A reload meanwhile (a connection elsewhere) leaves the card and the rows as they were.
  await h.click('.row[data-tool="cursor"] button');
  await h.answer("connect_local_tool", tool("cursor", "Cursor", true, true, true, true));
  await h.answer("list_local_tools", [builder(true), ...ides([true, true, true, true], NONE, NONE)]);
  await h.answer("docker_status", docker(false, false));
  assert.strictEqual(await h.text("#builder-install"), "Installing…");
  assert.deepStrictEqual((await h.rows())[0], ["Cursor", "Found on this Mac · app · CLI", "green", "main"]);

  await h.reject("install_local_builder", "");
  assert.strictEqual(await h.text("#builder-install"), "Install Quorlin Computer Use");
  assert.strictEqual(await h.disabled("#builder-install"), false);
  assert.strictEqual(await h.visible("#builder-progress"), false);
  assert.strictEqual(await h.text("#builder-status"), "Install didn’t finish. The button is ready when you want to try again.");
  assert.strictEqual(await h.error(), "Install failed.");

  await h.click("#builder-install");
  assert.strictEqual(await h.error(), null);
  await h.answer("install_local_builder", { ok: true, already: false, path: "/x", message: "Installed." });
  assert.strictEqual(await h.text("#builder-install"), "Install Quorlin Computer Use");
  await h.answer("list_local_tools", [builder(true), ...ides([true, true, true, true], NONE, NONE)]);
  await h.answer("docker_status", docker(false, false));
  assert.strictEqual(await h.text("#builder-status"),
    "Installed on this Mac. Execution availability and permissions are checked separately.");
  assert.strictEqual(await h.visible("#builder-install"), false);
  assert.strictEqual(await h.visible("#builder-remove"), true);

  await h.click("#builder-remove");
  assert.strictEqual(await h.text("#builder-status"), "Removing…");
  await h.reject("uninstall_local_builder", "");
  assert.strictEqual(await h.error(), "Remove failed.");
  assert.strictEqual(await h.disabled("#builder-remove"), false);
});

test("the footer closes once at a time and comes back after a failure", async () => {
  const h = await openSetup([builder(false)], docker(false, false));
  await h.click("#footer");
  await h.page.$eval("#footer", (b) => b.click());
  assert.strictEqual(await h.pending("close_setup_window"), 1);
  assert.strictEqual(await h.disabled("#footer"), true);
  await h.reject("close_setup_window", "mac_setup_window_unavailable");
  assert.strictEqual(await h.error(), "Setup could not close. Try again, or use the window's close button.");
  assert.strictEqual(await h.disabled("#footer"), false);
  await h.click("#footer");
  assert.strictEqual(await h.error(), null);
  await h.answer("close_setup_window", null);
  assert.strictEqual(await h.disabled("#footer"), false);
  assert.deepStrictEqual((await h.names()).filter((n) => n === "close_setup_window").length, 2);
});

test("outside the app: the command bridge is missing", async () => {
  const h = await openWithStub(context, "setup.html", { native: false });
  await h.page.waitForFunction(() => !document.getElementById("error").hidden);
  assert.strictEqual(await h.text("#error"), "This window needs the Quorlin Mac app.");
  assert.deepStrictEqual(h.errors, []);
});
