#pragma once

namespace kestrune::gtk {

// Placed into the page before the page's own script. On the app's own page it keeps one request waiting on the
// bridge's events address; the shell answers it with the events emitted since (a JSON array of [event name,
// payload JSON text] pairs), which go, in order, to window.__KESTRUNE__.dispatch(event, payloadJson) as the page
// has it at that moment; then it asks again at once. When the shell refuses or the request fails, it asks again
// a second later. The payload stays data all the way: it is never made into script source.
inline constexpr const char* EVENT_POLL_SCRIPT = R"JS((function () {
  "use strict";
  if (location.origin !== "kestrune://localhost") {
    return;
  }
  // Taken now, before the page's own script could replace them.
  var send = window.fetch.bind(window);
  var parse = JSON.parse;
  var later = window.setTimeout.bind(window);
  var EVENTS = "kestrune://localhost/__bridge/events";

  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var target = window.__KESTRUNE__;
      if (!target || typeof target.dispatch !== "function") {
        continue;
      }
      try {
        target.dispatch(batch[i][0], batch[i][1]);
      } catch (e) {
        console.error("an event listener failed: " + e);
      }
    }
  }

  function poll() {
    send(EVENTS, { method: "POST", cache: "no-store" })
      .then(function (response) {
        if (!response.ok) {
          throw new Error("status " + response.status);
        }
        return response.text();
      })
      .then(
        function (text) {
          var batch = parse(text);
          deliver(Array.isArray(batch) ? batch : []);
          poll();
        },
        function () {
          later(poll, 1000);
        }
      );
  }

  poll();
})();
)JS";

} // namespace kestrune::gtk
