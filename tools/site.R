# Builds the pkgdown site of the installed package (tools/site.sh). A help topic that
# _pkgdown.yml does not list yet goes to a last section "Other topics", with a warning,
# rather than stopping the whole build; the sections of _pkgdown.yml stay as they are.
options(pkgdown.internet = FALSE)   # no look-up of the package on CRAN for the home links
# The examples of explore() on the plotly.js that tools/site-assets pins (tools/site.sh
# fetches it; Debian's plotly package carries an older one).
js <- "tools/site-assets/node_modules/plotly.js-dist-min/plotly.min.js"
if (file.exists(js)) options(tarnwick.plotly_js = normalizePath(js))
pkg <- pkgdown::as_pkgdown(".")
unlisted <- tryCatch({
  pkgdown:::data_reference_index(pkg)
  character(0)
}, error = function(e) {
  hit <- regmatches(conditionMessage(e),
                    regexpr("Missing topics: [^\n]*", conditionMessage(e)))
  if (!length(hit)) stop(e)
  strsplit(sub("Missing topics: ", "", hit), ", ", fixed = TRUE)[[1]]
})
if (length(unlisted)) {
  warning("help topics not listed in _pkgdown.yml, shown under 'Other topics': ",
          paste(unlisted, collapse = ", "), call. = FALSE, immediate. = TRUE)
  # (An override of the list of sections would be merged by name, that is not at all.)
  pkg$meta$reference <- c(pkg$meta$reference,
                          list(list(title = "Other topics", contents = unlisted)))
}
# The package as installed by tools/site.sh, in this process: no second installation.
pkgdown::build_site(pkg, install = FALSE, new_process = FALSE, preview = FALSE)
