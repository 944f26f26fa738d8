if (__QUORLIN_TRUSTED_ORIGINS__.indexOf(location.origin) !== -1) { window.__QUORLIN__ = __QUORLIN_PAYLOAD__; try { window.sessionStorage.setItem("vtr_gateway_url", __QUORLIN_GATEWAY__); } catch (e) {} }
if (__QUORLIN_TRUSTED_ORIGINS__.indexOf(location.origin) !== -1) { try { window.sessionStorage.setItem("vtr_bridge_url", __QUORLIN_BRIDGE__); } catch (e) {} }
if (location.origin !== __QUORLIN_CONSOLE_ORIGIN__) { location.replace(__QUORLIN_CONSOLE__); }
