# Sourced by every script that uses an environment, after its `cd` to the
# project root: sets `venv` (.venv, or $VENV) and holds the environment's
# lock, the file <environment>.lock beside it, until the script and every
# process it started have ended. Commands that share an environment share
# its build directory and the package installed in it (the test command
# installs the test-only helper module, the main job a package without it),
# so they run one at a time: a second one waits for the first. The scripts
# a locked script runs find VQ_LOCKED_VENV naming their environment and do
# not wait for the lock their caller holds.
venv=${VENV:-.venv}
if [ "${VQ_LOCKED_VENV:-}" != "$venv" ]; then
  exec {venv_lock}>"$venv.lock"
  if ! flock --nonblock "$venv_lock"; then
    echo "waiting for another command that uses $venv to end" >&2
    flock "$venv_lock"
  fi
  export VQ_LOCKED_VENV=$venv
fi
