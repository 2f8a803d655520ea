# Read by cpack before it runs the install into its staging folder: the install rules see
# that they build the package (they add what only the package holds, and record no folders
# for scripts/uninstall.sh).
set(ENV{@package_build_variable@} 1)
