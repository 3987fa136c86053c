#!/bin/bash
# Runs the d3d8 frames program in a real window with the settings overlay opened at start-up
# (VD_SETTINGS_OPEN=1) and Vulkan validation on (VD_GPU_DEBUG=1):
#   run_settings_open.sh VDNATIVE INSTALLATION
# The program must end with status 0, the log must say once each that VD_SETTINGS_OPEN
# opened the overlay and that the overlay was set up, and hold no validation message, no
# window icon failure and no failed set-up. Exit 77 (skip) without Xvfb and without DISPLAY.
set -u
vdnative=$1
installation=$2
source "$(dirname "$0")/../../tools/fixture-programs/run_common.sh" ui-settings-open VD_SETTINGS_OPEN \
  VD_GPU_DEBUG VD_UI_RESOURCE_DIR VD_SHOT VD_MAX_FRAMES

vd_x_display
export SDL_VIDEODRIVER=x11
timeout 60 "$vdnative" --d3d8 --env VD_SETTINGS_OPEN=1 --env VD_GPU_DEBUG=1 "$installation" >"$log" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"
for line in "UI: VD_SETTINGS_OPEN requested the settings overlay at startup." "UI: Port Settings overlay initialized."; do
  n=$(grep -cF -- "$line" "$log")
  [ "$n" -eq 1 ] || fail "\"$line\" logged $n time(s), once expected"
done
for bad in "vulkan validation" "window icon:" "overlay unavailable"; do
  if grep -qiF -- "$bad" "$log"; then
    grep -iF -- "$bad" "$log" | head -5
    fail "the log has a \"$bad\" line"
  fi
done
echo "settings overlay at start-up: status 0, opened and set up once each, no validation, icon or set-up failure"
exit 0
