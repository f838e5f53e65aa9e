# Sourced by the build scripts: the compiler cache lives outside the clone, so
# a fresh clone on a machine that built the code before compiles almost nothing.
# Paths under the clone are hashed relative to it and the working directory is
# left out of the hash, so clones in other folders share the objects.
# An explicit CCACHE_DIR (or CCACHE_BASEDIR) still wins.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ovr-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
mkdir -p "$CCACHE_DIR"
