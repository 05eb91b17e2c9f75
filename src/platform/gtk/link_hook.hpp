#pragma once

namespace kestrune::gtk {

// Placed into the page before the page's own script. A click the page left alone, made with the main button and
// without Meta or Alt, on a link (the innermost anchor on the click's path, with an address) whose target is
// "_blank" or that was clicked with Ctrl or Shift, and whose address is a web, mail or telephone one, is taken
// from the web view and handed to the system's opener through the command "plugin:opener|open_url", posted to the
// bridge's command address like every command of the page. Every other click stays with the web view. The
// listener sits on the window in the bubbling phase, so the page's own handlers run first and can still claim
// the click.
inline constexpr const char* LINK_HOOK_SCRIPT = R"JS((function () {
  "use strict";
  if (location.origin !== "kestrune://localhost") {
    return;
  }
  // Taken now, before the page's own script could replace them.
  var send = window.fetch.bind(window);
  var stringify = JSON.stringify;
  var COMMAND = "kestrune://localhost/__bridge/command";
  var OPENED_SCHEMES = ["http:", "https:", "mailto:", "tel:"];

  function innermostLink(event) {
    var path = typeof event.composedPath === "function" ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && typeof node.nodeName === "string" && node.nodeName.toUpperCase() === "A") {
        return node;
      }
    }
    return null;
  }

  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    var link = innermostLink(event);
    if (!link || typeof link.href !== "string" || link.href === "") {
      return;
    }
    if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) {
      return;
    }
    var scheme;
    try {
      scheme = new URL(link.href).protocol;
    } catch (e) {
      return;
    }
    if (OPENED_SCHEMES.indexOf(scheme) === -1) {
      return;
    }
    event.preventDefault();
    send(COMMAND, { method: "POST", body: stringify({ cmd: "plugin:opener|open_url", args: { url: link.href } }) })
      .then(function (response) {
        return response.text();
      })
      .then(
        function (reply) {
          try {
            var answer = JSON.parse(reply);
            if (!answer.ok) {
              console.error("opening " + link.href + " failed: " + answer.error);
            }
          } catch (e) {}
        },
        function (error) {
          console.error("opening " + link.href + " failed: " + error);
        }
      );
  });
})();
)JS";

} // namespace kestrune::gtk
