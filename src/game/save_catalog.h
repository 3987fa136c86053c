// The files of the game's saves and of the host's autosaves, all in the game's save
// directory: the accepted names ("saveslot0.save" to "saveslot9.save", "autosave0.save" to
// "autosave4.save"), the directory itself, the catalogue by last-write time (the newest save,
// the autosaves newest first, the next autosave slot), the autosave file layout and its
// crash-safe writer. Every operation answers by its result and errno and logs nothing.
//
// Autosave file (little-endian): 128 bytes of save name (1 to 33 printable ASCII characters,
// NUL-padded), the u32 payload length, then the payload: the campaign image, which begins
// with "\n[SAVEGAMEBEGIN: " + name + "]".
//
// Publishing writes a private temporary file beside the target (".autosave.tmp.<pid>.<n>"),
// flushes it to the device and renames it over the target, then flushes the directory, so a
// crash at any moment leaves either the previous file or the new one, never a mix. The
// first publish of a run deletes the temporary files of processes that no longer exist;
// every publish drops the directory's cached listing so that the game's own case-insensitive
// opens see the new file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::save {

inline constexpr size_t kLeafBytes = 16;
inline constexpr size_t kHeaderBytes = 128;
inline constexpr size_t kHeaderNameMax = 33;
inline constexpr uint32_t kAutosaveSlots = 5;
inline constexpr uint32_t kAutosavePayloadBytes = 195584;
inline constexpr size_t kSavePathMax = 260;  // file paths are shorter than this
inline constexpr size_t kSaveDirectoryBytes = 1200;

struct SaveCandidate {
  char leaf[kLeafBytes];  // NUL-terminated; every accepted name has 14 characters
  int64_t modified_ns;    // last write, nanoseconds since 1970-01-01 UTC
};

// What the writer fails on purpose (tests): 0 nothing, 1 after the header, 2 after the
// length word, 3 after the payload, 4 after the flush, 5 after closing (before the rename).
enum AutosaveStorageFault : uint32_t {
  kFaultNone = 0,
  kFaultAfterHeader = 1,
  kFaultAfterLength = 2,
  kFaultAfterPayload = 3,
  kFaultAfterFlush = 4,
  kFaultAfterClose = 5,
};

// "autosave%u.save" into the 16-byte buffer: its length.
size_t autosave_slot_leaf(uint32_t slot, char out[kLeafBytes]);
// True with the slot (0-4) for an exact autosave name.
bool autosave_leaf_slot(const char* name, uint32_t* slot);
// Whether the name is one the catalogue lists (a game save slot or an autosave).
bool save_leaf_accepted(const char* name);

// root + "/" (unless it ends in one) + "Pellamarch/Vordo Saga 2/Save". EINVAL for a null or
// empty root, a null buffer or size 0; ENAMETOOLONG (buffer emptied) when it does not fit.
bool retail_save_directory_from_root(const char* root, char* buffer, size_t size);
// The save directory below vd::native::save_dir(), decided on the first call; null with
// errno EINVAL (no save root) or ENAMETOOLONG, and the same answer on every later call.
const char* retail_save_directory();

// 1 with the newest save, 0 when there is none or no directory, -1 with errno on failure.
int save_catalog_latest(const char* directory, SaveCandidate* out);
// The autosaves newest first (equal times: greater name first): 0-5, or -1 with errno.
int save_catalog_autosaves(const char* directory, SaveCandidate out[kAutosaveSlots]);
// The autosave to write next: the lowest free slot, else the oldest one.
bool save_catalog_next_autosave(const char* directory, char out[kLeafBytes]);

// The 128-byte header for a campaign image: false unless the image names its save.
bool autosave_header_from_payload(const uint8_t* payload, size_t length, uint8_t header[kHeaderBytes]);

// Writes header, length and payload under directory/file_name crash-safe; false with errno.
bool autosave_storage_publish(const char* directory, const char* file_name, const uint8_t* header,
                              const uint8_t* payload, uint64_t length, uint32_t fault);
// The sequence number the next publish puts into its temporary name (tests).
unsigned long autosave_storage_next_sequence();
// Makes the next publish sweep stale temporary files again, as a run's first does (tests).
void autosave_storage_rearm_sweep_for_tests();

}  // namespace vd::save
