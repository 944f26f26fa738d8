// Hands the window payload to every console document of the main window, and to no other.
(function () {
  if (location.origin !== __QUORLIN_CONSOLE_ORIGIN__) return;
  window.__QUORLIN__ = __QUORLIN_PAYLOAD__;
  try { window.sessionStorage.setItem("vtr_gateway_url", __QUORLIN_GATEWAY__); } catch (e) {}
  try { window.sessionStorage.setItem("vtr_bridge_url", __QUORLIN_BRIDGE__); } catch (e) {}
})();
