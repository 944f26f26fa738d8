// Shared set-up of the page tests: Debian's chromium, the desktop's own pages served from the
// embedded table on the own origin, and a fake console on made-up origins. Every request is
// answered here; nothing leaves the browser.
"use strict";
const { execFileSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const OWN = "http://veltrane.localhost";
const CONSOLE = "https://console.test";

const tool = process.env.VTR_PAGE_TOOL;
if (!tool) throw new Error("VTR_PAGE_TOOL is not set");

let assets = null;
function ownAssets() {
  if (assets) return assets;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vtr-pages-"));
  const listing = execFileSync(tool, ["assets", dir], { encoding: "utf8" });
  assets = new Map();
  for (const line of listing.trim().split("\n")) {
    const [key, mime] = line.split("\t");
    assets.set(key, { mime, body: fs.readFileSync(path.join(dir, key.slice(1))) });
  }
  fs.rmSync(dir, { recursive: true, force: true });
  return assets;
}

function script(...args) {
  return execFileSync(tool, ["script", ...args], { encoding: "utf8" });
}

// A console page: the body given by `consolePages[pathname]`, or a bare document.
async function launch({ consolePages = {} } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.VTR_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // The test runner is root in CI; the product never passes --no-sandbox.
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--no-first-run", "--disable-sync"],
  });
  const context = await browser.newContext();
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.origin === OWN) {
      const asset = ownAssets().get(url.pathname);
      if (!asset) return route.fulfill({ status: 404, body: "" });
      return route.fulfill({ status: 200, contentType: asset.mime, body: asset.body });
    }
    if (url.protocol === "https:" || url.protocol === "http:") {
      const body = consolePages[url.pathname] || "";
      return route.fulfill({ status: 200, contentType: "text/html",
                             body: `<!doctype html><html><body>${body}</body></html>` });
    }
    return route.abort();
  });
  return { browser, context };
}

module.exports = { OWN, CONSOLE, launch, script, ownAssets };
