// The framework's page object. Runs first in every page: window.__VELTRANE__ for pages, and
// window.__VELTRANE_INTERNALS__ that the public object is built on and that pages may fall
// back to. The backend carries messages to native code and answers through settle/dispatch.
(function (global, channelKey) {
  "use strict";
  if (global.__VELTRANE_INTERNALS__) return;

  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;

  function transport() {
    var w = global.webkit;
    if (w && w.messageHandlers && w.messageHandlers.veltrane) {
      return function (text) { w.messageHandlers.veltrane.postMessage(text); };
    }
    if (typeof global.__VELTRANE_POST__ === "function") return global.__VELTRANE_POST__;
    return null;
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var send = transport();
      if (!send) {
        reject(new Error("Native connection unavailable"));
        return;
      }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        var message = { id: id, command: String(command), args: args === undefined ? {} : args };
        if (channelKey) message.key = channelKey;
        send(JSON.stringify(message));
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
  }

  // Native answers: a rejection is always one plain string.
  function settle(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(value);
  }

  function dispatch(event, payload) {
    var handlers = listeners.get(event);
    if (!handlers) return;
    Array.from(handlers.values()).forEach(function (fn) {
      try {
        fn({ event: event, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    });
  }

  function listen(event, fn) {
    var handler = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(handler, fn);
    var forget = function () {
      var handlers = listeners.get(event);
      if (handlers) {
        handlers.delete(handler);
        if (handlers.size === 0) listeners.delete(event);
      }
    };
    return invoke("event.listen", { event: event, handler: handler }).then(
      function () {
        return function unlisten() {
          forget();
          return invoke("event.unlisten", { event: event, handler: handler });
        };
      },
      function (e) {
        forget();
        throw e;
      });
  }

  var internals = Object.freeze({ invoke: invoke, settle: settle, dispatch: dispatch });
  var api = Object.freeze({
    invoke: invoke,
    listen: listen,
    emit: function (event, payload) { return invoke("event.emit", { event: event, payload: payload }); },
    emitTo: function (target, event, payload) {
      return invoke("event.emit_to", { target: target, event: event, payload: payload });
    },
    window: Object.freeze({
      close: function () { return invoke("window.close", {}); },
    }),
  });
  Object.defineProperty(global, "__VELTRANE_INTERNALS__", { value: internals });
  Object.defineProperty(global, "__VELTRANE__", { value: api });
  // A backend whose channel any frame can post to wraps this script in a function that defines
  // the window's key; only messages carrying it are taken.
})(typeof window !== "undefined" ? window : globalThis,
   typeof __VELTRANE_CHANNEL_KEY__ === "string" ? __VELTRANE_CHANNEL_KEY__ : "");
