#!/usr/bin/env bash
# A real one-node Slurm cluster (tools/slurm.sh up, then down): the testthat file
# test-backend-slurm.R (through future.batchtools: identical bits for several chunk sizes,
# a job cancelled mid-run and the resumed call, Ctrl-C, a bar moving within a job; as one
# job array: identical bits from one sbatch per call, the resources in its script, the
# chunks from the work and the slots, a task cancelled or killed and resumed, a killed
# caller whose tasks keep their chunks for the next call, a bar moving within a task),
# then a PSOCK worker running another build of the package (another version), which the
# call must refuse, naming the worker. The cluster is brought down at the end.
# Skips with a line saying why where the daemons cannot run. Writes "PASSED FAILED".
set -uo pipefail
counts="$1"
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tools/check.d/lib/reliability.sh"
ensure_package || { echo "0 1" >"$counts"; exit 0; }
mkdir -p "$top/build"
work=$(mktemp -d "$top/build/cluster.XXXXXX")
cleanup() {
  bash "$top/tools/slurm.sh" down "$work/slurm" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
passed=0
failed=0

# Another build (the same sources as another version), compiled while the cluster tests run.
copy_package_sources "$work/other-src"
sed -i 's/^Version: .*/&.9001/' "$work/other-src/DESCRIPTION"
mkdir -p "$work/other-lib"
(MAKEFLAGS="-j2" R CMD INSTALL --no-test-load --library="$work/other-lib" "$work/other-src" \
  >"$work/other-install.log" 2>&1
 echo $? >"$work/other-install.rc") &
other=$!

if ! Rscript -e 'quit(status = !requireNamespace("future.batchtools", quietly = TRUE))'; then
  echo "cluster: skipped: the R package future.batchtools is not installed (tools/setup.sh)"
elif ! up=$(bash "$top/tools/slurm.sh" up "$work/slurm" 2>&1); then
  echo "cluster: skipped: this machine cannot run the Slurm daemons: $up"
else
  echo "$up"
  (
    . "$work/slurm/env.sh"
    cd "$work"
    TARNWICK_SLURM="$work/slurm" Rscript -e '
      suppressMessages(library(testthat))
      args <- commandArgs(trailingOnly = TRUE)
      res <- as.data.frame(test_file(args[1], package = "tarnwick", load_package = "installed",
                                     reporter = ProgressReporter$new(show_praise = FALSE),
                                     stop_on_failure = FALSE))
      if (sum(res$skipped) > 0) cat("cluster: tests skipped\n")
      writeLines(paste(sum(res$passed), sum(res$failed) + sum(res$error)), args[2])' \
      "$top/tests/testthat/test-backend-slurm.R" "$work/slurm.counts"
  )
  if [ -s "$work/slurm.counts" ]; then
    read -r a b <"$work/slurm.counts"
    passed=$((passed + a))
    failed=$((failed + b))
  else
    echo "FAILED: the cluster tests gave no counts"
    failed=$((failed + 1))
  fi
fi

wait "$other"
if [ "$(cat "$work/other-install.rc" 2>/dev/null)" = "0" ]; then
  if Rscript -e '
      suppressMessages(library(tarnwick))
      other <- commandArgs(trailingOnly = TRUE)[1]
      cl <- parallel::makeCluster(1, type = "PSOCK")
      on.exit(parallel::stopCluster(cl))
      parallel::clusterCall(cl, function(p) invisible(.libPaths(c(p, .libPaths()))), other)
      future::plan(future::cluster, workers = cl)
      w <- grid_weights(20, 20)
      x <- ((1:400 * 7919) %% 101) / 10
      err <- tryCatch(local_g(x, w, nsim = 9, backend = "future"), error = function(e) e)
      msg <- if (inherits(err, "error")) conditionMessage(err) else "no error"
      cat(msg, "\n")
      ok <- grepl("the worker on .* \\(pid [0-9]+\\) runs another build of tarnwick", msg)
      quit(status = if (ok) 0 else 1)' "$work/other-lib"; then
    echo "ok: a worker with another build is refused, named"
    passed=$((passed + 1))
  else
    echo "FAILED: a worker with another build was not refused"
    failed=$((failed + 1))
  fi
else
  echo "FAILED: the other build did not install"
  tail -n 20 "$work/other-install.log"
  failed=$((failed + 1))
fi

echo "cluster: $passed passed, $failed failed"
echo "$passed $failed" >"$counts"
