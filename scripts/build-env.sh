# Sourced by the entry scripts: build settings shared by every preset.
# ccache: hits across clones in different folders, a cache large enough for all presets.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd -P)}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
export CCACHE_NOHASHDIR=1
