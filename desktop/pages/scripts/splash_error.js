(function () { var status = document.getElementById("status"); if (status) { status.dataset.final = "1"; status.textContent = __QUORLIN_TEXT__; } })();
