// Retry controller of the offline page: a few spaced automatic checks of the hosted console,
// manual retries with a cool-down, and a stop for good once a check can no longer help.
(function (root) {
  "use strict";

  var DELAYS = [15000, 60000, 180000];
  var COOL_DOWN = 10000;
  var PAUSED = " Automatic checks are paused after three attempts. Your saved sign-in is retained." +
    " Retry when service or network access is restored.";
  var CALL_FAILED = "The native connection check failed. Automatic checks are paused." +
    " Quit and reopen Quorlin to restore the connection controls.";

  function messageFor(report) {
    switch (report.code) {
      case "service_unavailable": {
        var status = report.http_status;
        var shown = typeof status === "number" && status !== 0 ? String(status) : "error";
        return "The hosted service returned HTTP " + shown + ".";
      }
      case "timeout":
        return "The hosted service did not respond within eight seconds.";
      case "network_unavailable":
        return "This Mac could not reach the hosted service.";
      default:
        return "The hosted service did not return a usable application.";
    }
  }

  function mount(options) {
    var button = options.button;
    var status = options.status;
    var doc = options.document;
    var invoke = options.invoke;
    var schedule = options.schedule || function (fn, ms) { return setTimeout(fn, ms); };
    var cancel = options.cancel || function (id) { clearTimeout(id); };

    var attempts = 0;
    var busy = false;
    var stopped = false;
    var checkTimer = null;
    var coolTimer = null;

    function visible() { return !doc.hidden; }

    function cancelCheck() {
      if (checkTimer !== null) {
        cancel(checkTimer);
        checkTimer = null;
      }
    }

    function cancelCoolDown() {
      if (coolTimer !== null) {
        cancel(coolTimer);
        coolTimer = null;
      }
    }

    function show(message) {
      cancelCheck();
      if (stopped) return;
      if (attempts >= DELAYS.length) {
        status.textContent = message + PAUSED;
        return;
      }
      var delay = DELAYS[attempts];
      status.textContent = message + " Next automatic check in " + delay / 1000 + " seconds (" +
        (attempts + 1) + " of 3).";
      if (visible()) {
        checkTimer = schedule(function () {
          checkTimer = null;
          retry(true);
        }, delay);
      }
    }

    function stop(text) {
      stopped = true;
      cancelCheck();
      cancelCoolDown();
      status.textContent = text;
    }

    function finish() {
      busy = false;
      if (stopped) return;
      cancelCoolDown();
      coolTimer = schedule(function () {
        coolTimer = null;
        if (!stopped) button.disabled = false;
      }, COOL_DOWN);
    }

    function retry(automatic) {
      if (stopped || busy) return;
      if (automatic && !visible()) return;
      if (!automatic && button.disabled) return;
      cancelCheck();
      busy = true;
      button.disabled = true;
      if (automatic) attempts += 1;
      status.textContent = "Checking the hosted connection…";
      var call;
      try {
        call = Promise.resolve(invoke("desktop_retry_console"));
      } catch (e) {
        call = Promise.reject(e);
      }
      call.then(function (report) {
        if (stopped) return;
        if (report && report.connected === true) {
          stop("Connected. Opening Quorlin…");
          return;
        }
        show(messageFor(report || {}));
      }, function () {
        if (stopped) return;
        stop(CALL_FAILED);
      }).then(finish);
    }

    function onClick() { retry(false); }

    function onVisibility() {
      cancelCheck();
      if (visible() && !busy && !stopped && attempts < DELAYS.length) show("Connection checks resumed.");
    }

    button.addEventListener("click", onClick);
    doc.addEventListener("visibilitychange", onVisibility);
    show("The hosted application is unavailable.");

    return {
      dispose: function () {
        stopped = true;
        cancelCheck();
        cancelCoolDown();
        button.removeEventListener("click", onClick);
        doc.removeEventListener("visibilitychange", onVisibility);
      },
    };
  }

  if (typeof module === "object" && module && module.exports) {
    module.exports.mount = mount;
  } else {
    root.QuorlinConnection = { mount: mount };
  }
})(typeof window !== "undefined" ? window : this);
