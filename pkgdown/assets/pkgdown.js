/* The site's own script, in place of the default one that needs libraries from CDNs:
   the table of contents of a page, built from its section headings, the formulas (KaTeX,
   bundled with the site), and the search box, which looks words up in the site's index,
   loaded as a script (search-index.js) so that it works from disk (file://) too. */
(function () {
  // The site's root, from this script's own address (it lies at the root).
  var script = document.currentScript;
  var root = script ? script.src.replace(/pkgdown\.js(\?.*)?$/, "") : "";

  function buildToc() {
    var nav = document.getElementById("toc");
    // The home page has a sidebar of links but no contents: it gets one at its top.
    var aside = document.querySelector("main + aside, aside.col-md-3");
    if (!nav && aside) {
      nav = document.createElement("nav");
      nav.id = "toc";
      nav.dataset.made = "yes";
      var heading = document.createElement("h2");
      heading.textContent = "Contents";
      nav.appendChild(heading);
      aside.insertBefore(nav, aside.firstChild);
    }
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
    else if (nav.dataset.made) nav.remove();
  }

  function setUpSearch() {
    var input = document.getElementById("search-input");
    var results = document.getElementById("search-results");
    if (!input || !results) return;
    var index = null;
    function load() {
      if (index) return index;
      index = new Promise(function (resolve, reject) {
        if (window.tarnwickSearchIndex) return resolve(window.tarnwickSearchIndex);
        var tag = document.createElement("script");
        tag.src = root + "search-index.js";
        tag.onload = function () { resolve(window.tarnwickSearchIndex || []); };
        tag.onerror = function () { index = null; reject(new Error("no search index")); };
        document.head.appendChild(tag);
      });
      return index;
    }
    function show(entries) {
      results.innerHTML = "";
      entries.forEach(function (e) {
        var item = document.createElement("li");
        var link = document.createElement("a");
        link.className = "dropdown-item";
        link.href = root + e.path.replace(/^\//, "") + (e.id ? "#" + e.id : "");
        // The page (its title, or its file name), then the section.
        var page = e.title || e.path.replace(/^.*\//, "").replace(/\.html$/, "");
        var label = [e.dir || "Home", page];
        if (e.what && e.what !== page) label.push(e.what);
        link.textContent = label.join(" > ");
        link.style.whiteSpace = "normal";
        item.appendChild(link);
        results.appendChild(item);
      });
      if (!entries.length) {
        var none = document.createElement("li");
        none.className = "dropdown-item-text";
        none.textContent = "No results";
        results.appendChild(none);
      }
      results.classList.add("show");
    }
    input.addEventListener("focus", load);
    input.addEventListener("input", function () {
      var words = input.value.toLowerCase().split(/\s+/).filter(function (w) {
        return w.length > 0;
      });
      if (!words.length || input.value.trim().length < 2) {
        results.classList.remove("show");
        return;
      }
      load().then(function (data) {
        var hits = data.filter(function (e) {
          var text = [e.title, e.what, e.text, e.code].join(" ").toLowerCase();
          return words.every(function (w) { return text.indexOf(w) >= 0; });
        });
        show(hits.slice(0, 15));
      });
    });
    input.form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var first = results.querySelector("a");
      if (first) window.location.href = first.href;
    });
    document.addEventListener("click", function (ev) {
      if (!input.form.contains(ev.target)) results.classList.remove("show");
    });
  }

  // Formulas of the help pages (\( \), \[ \]) and of the articles (pandoc's math spans).
  function renderMath() {
    if (typeof window.renderMathInElement !== "function") return;
    window.renderMathInElement(document.body, {
      delimiters: [
        { left: "$$", right: "$$", display: true },
        { left: "\\[", right: "\\]", display: true },
        { left: "\\(", right: "\\)", display: false },
      ],
      throwOnError: false,
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    renderMath();
    buildToc();
    setUpSearch();
  });
})();
