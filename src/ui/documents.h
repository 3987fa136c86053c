// The overlay's six documents as the host drives them: the settings overlay, the touch
// controls, the cutscene skip button, the revive prompt, the autosave notice and the touch
// menu. The host loads them at set-up, tells each frame which may show, updates them inside
// the ImGui frame in a fixed order and shuts them down with the UI. Until the documents
// exist, weak stand-ins under src/ui/pending answer that nothing is to be shown.
#pragma once

#include <SDL2/SDL.h>

namespace vd::ui {

// The settings overlay ("Port Settings").
bool settings_document_load(SDL_Window* window);
void settings_document_set_visible(bool visible);
void settings_document_update();
// True when the document took the event (a key capture is active).
bool settings_document_handle_event(const SDL_Event* event);
bool settings_document_capturing();
void settings_document_cancel_capture();
// True once after the document asked to close.
bool settings_document_take_close_request();
void settings_document_shutdown();

// The on-screen touch controls.
bool touch_document_load();
void touch_document_set_visible(bool visible);
void touch_document_update();
void touch_document_shutdown();

// The prompt documents and the touch menu: wanted says whether the document has anything to
// show this frame; it decides its own visibility in update.
class SkipDocument {
 public:
  bool wanted();
  bool load();
  void update();
  void shutdown();
};

class ExtractionReviveDocument {
 public:
  bool wanted();
  bool load();
  void update();
  void shutdown();
};

class AutosaveNoticeDocument {
 public:
  bool wanted();
  bool load();
  void update();
  void shutdown();
};

class TouchMenuDocument {
 public:
  bool wanted();
  bool load();
  void update();
  void shutdown();
  void set_may_show(bool may_show);
};

}  // namespace vd::ui
