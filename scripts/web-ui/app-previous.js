// Earlier launcher script, kept for pages cached by browsers.
(function () {
  "use strict";
  function refresh() {
    fetch("/apps").then(function (r) { return r.json(); }).then(function (data) {
      var list = document.getElementById("grid");
      if (!list || !data || !data.apps) return;
      list.textContent = "";
      data.apps.list.filter(function (a) { return a.isVisible; }).forEach(function (a) {
        var link = document.createElement("a");
        link.href = a.appUrl;
        link.textContent = a.name;
        list.appendChild(link);
      });
    }).catch(function () {});
  }
  document.addEventListener("DOMContentLoaded", function () { refresh(); setInterval(refresh, 3000); });
})();
