/* The site's own script, in place of the default one that needs libraries from CDNs:
   the table of contents of a page, built from its section headings. */
(function () {
  document.addEventListener("DOMContentLoaded", function () {
    var nav = document.getElementById("toc");
    if (!nav) return;
    var headings = document.querySelectorAll("main h2[id], main .section.level2[id] > h2," +
                                              "main section.level2[id] > h2");
    var list = document.createElement("ul");
    list.className = "nav nav-pills flex-column";
    headings.forEach(function (h) {
      var id = h.id || (h.parentElement && h.parentElement.id);
      if (!id) return;
      var item = document.createElement("li");
      item.className = "nav-item";
      var link = document.createElement("a");
      link.className = "nav-link";
      link.href = "#" + id;
      link.textContent = h.textContent;
      item.appendChild(link);
      list.appendChild(item);
    });
    if (list.children.length) nav.appendChild(list);
  });
})();
