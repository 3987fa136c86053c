# The --d3d8-selftest battery in the vdnative binary, with no display: the run ends with the
# total line, and its exit status is the number of failed checks, each with a line of its own.
# Pinned to lavapipe when it is installed, like the GPU tests.
add_test(NAME D3d8SelftestCli.exit_status_is_the_failure_count
  COMMAND bash -c [=[
d=$(mktemp -d)
icd=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
[ -f "$icd" ] && export VK_ICD_FILENAMES=$icd VK_DRIVER_FILES=$icd
env -u DISPLAY -u WAYLAND_DISPLAY VD_LOG_DIR=$d XDG_CONFIG_HOME=$d "$0" --d3d8-selftest > $d/out 2>&1
s=$?
cat $d/out
lines=$(grep -c 'FAILED -- ' $d/out)
if [ $s -eq 0 ]; then verdict=PASSED; else verdict=FAILED; lines=$((lines - 1)); fi
tail -n 1 $d/out | grep -q "d3d8: SELF-TEST $verdict -- $s failure(s)" && [ "$lines" -eq "$s" ] &&
  grep -q 'd3d8 lighting selftest: PASSED' $d/out
]=] $<TARGET_FILE:vdnative>)
set_tests_properties(D3d8SelftestCli.exit_status_is_the_failure_count PROPERTIES TIMEOUT 120)
