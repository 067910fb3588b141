#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, if any is missing.
set -euo pipefail
pkgs=(r-base-dev r-cran-testthat r-cran-spdep r-cran-sf r-cran-spdata r-cran-matrix
      r-cran-progressr r-cran-future r-cran-future.apply r-cran-terra r-cran-roxygen2
      r-cran-dplyr r-cran-tibble r-cran-png r-cran-spacetime r-cran-parallelly r-cran-data.table
      r-cran-ggplot2 r-cran-knitr r-cran-rmarkdown r-cran-pkgdown pandoc chromium
      r-cran-future.batchtools slurm-wlm munge
      r-cran-plotly r-cran-htmlwidgets r-cran-crosstalk r-cran-lintr r-cran-digest
      cmake g++ googletest libgtest-dev libbenchmark-dev clang clang-format libclang-rt-14-dev valgrind
      libomp-dev tmux)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep 'install ok installed' >/dev/null || missing+=("$p")
done
# The browser check of the site drives chromium from Node; a Node installed from elsewhere
# brings its own npm (and Debian's npm package would conflict with it).
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The peers that Debian does not package come from CRAN, built from source into the site
# library: their agreement tests skip with a line saying so where they are absent.
cran=(sfdep rgeoda Kendall modifiedmk)
Rscript -e 'pk <- commandArgs(TRUE); miss <- pk[!vapply(pk, requireNamespace, NA, quietly = TRUE)]
  if (length(miss)) {
    message("Installing from CRAN: ", paste(miss, collapse = " "))
    lib <- .libPaths()[1]
    if (file.access(lib, 2) != 0) { lib <- Sys.getenv("R_LIBS_USER"); dir.create(lib, FALSE, TRUE); .libPaths(lib) }
    install.packages(miss, lib = lib, repos = "https://cloud.r-project.org",
                     Ncpus = max(1L, parallel::detectCores() %/% 2L), quiet = TRUE)
    still <- miss[!vapply(miss, requireNamespace, NA, quietly = TRUE)]
    if (length(still)) message("Not installed (their tests will skip): ", paste(still, collapse = " "))
  }' "${cran[@]}"
