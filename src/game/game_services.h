// Entry points of areas built on top of the game bridges that the bridges call: the touch
// runtime's gameplay-control gate and cutscene skip flags. Declared exactly as their owner
// declares them; src/game/pending/ gives weak stand-ins where the owner is not linked.
#pragma once

extern "C" {
void vd_gameplay_control_set_cutscene_locked(int locked);
int vd_cutscene_skip_offer(int offer);
int vd_cutscene_skip_take_request();
}
