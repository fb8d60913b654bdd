#!/bin/sh
# The update of the maker's remote service: the version the unit's sources
# offer, installed even when it is not newer (a reinstall repairs the one
# installed). The work and its output are getpack.sh's, beside this one.
exec "$(dirname "$0")/getpack.sh" --service
