// Adjusts the console page for the desktop: shows workspaces an older console build may hide,
// drops its "Control Cursor / Claude" card, and offers the Mac setup card on the settings page.
// Safe to run any number of times in one document: one card, one timer.
(function () {
  "use strict";

  var CONTROL_HEADING = /^control cursor\s*\/\s*claude$/i;

  function invoke(command) {
    var api = window.__VELTRANE__;
    var internals = window.__VELTRANE_INTERNALS__;
    var fn = api && typeof api.invoke === "function" ? api.invoke
      : internals && typeof internals.invoke === "function" ? internals.invoke : null;
    if (!fn) return;
    try {
      var pending = fn(command);
      if (pending && typeof pending.catch === "function") pending.catch(function () {});
    } catch (e) {
      // A page that cannot reach the desktop just keeps its card inert.
    }
  }

  function hideLegacy() {
    var body = document.body;
    if (!body) return;
    ["section.workspace", ".workspace-body"].forEach(function (selector) {
      var el = document.querySelector(selector);
      if (el && el.style.display === "none") el.style.display = "";
    });
    var headings = body.querySelectorAll("h1, h2, h3, h4");
    for (var i = 0; i < headings.length; i++) {
      var text = (headings[i].textContent || "").replace(/\s+/g, " ").trim();
      if (!CONTROL_HEADING.test(text)) continue;
      var card = headings[i].closest(".panel-card");
      if (!card || card.classList.contains("workspace")) continue;
      if (card.querySelector(".workspace-body, .sidebar")) continue;
      card.style.display = "none";
    }
  }

  function injectSettings() {
    if (!/\/settings\/?$/.test(location.pathname)) return;
    if (document.getElementById("quorlin-mac-setup-card")) return;
    var host = document.querySelector(".chat-inner") || document.querySelector("main") || document.body;
    if (!host) return;

    var card = document.createElement("section");
    card.id = "quorlin-mac-setup-card";
    card.className = "panel-card";
    card.style.marginBottom = "16px";

    var heading = document.createElement("h3");
    heading.textContent = "Connect tools on this Mac";
    heading.style.margin = "0";

    var text = document.createElement("p");
    text.className = "muted";
    text.style.marginTop = "8px";
    text.textContent = "Review optional Docker, editor, command-line and computer-control tools on this Mac." +
      " Detection alone does not grant permission or confirm that a workflow is available.";

    var button = document.createElement("button");
    button.type = "button";
    button.className = "primary";
    button.style.marginTop = "12px";
    button.style.width = "100%";
    button.style.padding = "14px 16px";
    button.style.fontWeight = "650";
    button.textContent = "Set up this Mac";
    button.addEventListener("click", function () { invoke("open_setup_window"); });

    card.appendChild(heading);
    card.appendChild(text);
    card.appendChild(button);
    host.insertBefore(card, host.firstChild);
  }

  hideLegacy();
  injectSettings();
  if (!window.__quorlinPageGuards) {
    window.__quorlinPageGuards = true;
    setInterval(function () {
      hideLegacy();
      injectSettings();
    }, 500);
  }
})();
