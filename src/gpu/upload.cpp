// The upload staging ring and the frame's upload batch.
#include "gpu/upload.h"

#include <cstring>

#include "tarsel/log.h"

namespace vd::gpu {

namespace {

// Copies upload bytes into a small ring of transfer buffers and keeps the one open copy pass that
// uploads are recorded into. gpu_staging_write picks a page and returns where the bytes landed;
// gpu_upload_batch_pass opens the pass on demand, and gpu_upload_batch_flush submits it and marks
// the written pages for reuse from offset zero. When the ring is full, staging flushes the batch
// itself, so fetch the pass after staging, not before. The state is plain globals without a lock,
// so these calls belong on one thread.
struct StagingPage {
  GpuLayerTransferBuffer* buffer;
  uint32_t size;
  uint32_t used;
  uint32_t cycle_on_next_map;
};

StagingPage g_pages[kGpuStagingMaxPages];
uint32_t g_page_count = 0;
uint32_t g_current = 0;
uint64_t g_bytes = 0;
uint64_t g_allocs = 0;

GpuLayerCommandBuffer* g_command = nullptr;
GpuLayerCopyPass* g_copy = nullptr;
uint64_t g_batches = 0;

// The offset an upload of `bytes` would take on the page, or -1 when it does not fit.
int64_t placement(const StagingPage& page, uint32_t bytes) {
  if (!page.buffer) return -1;
  // A page marked for cycling starts again at zero; otherwise the end of the last write is rounded
  // up to 256, so used 300 gives offset 512. The 64-bit arithmetic keeps the sum below from
  // wrapping.
  uint64_t offset = page.cycle_on_next_map ? 0 : (uint64_t(page.used) + kGpuStagingAlign - 1) / kGpuStagingAlign *
                                                     kGpuStagingAlign;
  if (offset + bytes > page.size) return -1;
  return int64_t(offset);
}

GpuLayerTransferBuffer* make_page(GpuLayerDevice* device, uint32_t bytes) {
  const uint32_t size = bytes > kGpuStagingPageBytes ? bytes : kGpuStagingPageBytes;
  GpuLayerTransferBufferCreateInfo info{GpuLayerTransferUsage::Upload, size};
  GpuLayerTransferBuffer* buffer = gpu_layer_create_transfer_buffer(device, &info);
  if (!buffer) {
    vd_log_error("gpu: an upload staging page of %u byte(s) could not be created: %s\n", unsigned(size),
                 gpu_layer_get_error());
    return nullptr;
  }
  // Counts creations, replacements included, so it can exceed the number of pages held.
  ++g_allocs;
  return buffer;
}

// First page, round-robin from g_current, where the upload fits; -1 when none does.
int find_page(uint32_t bytes, uint32_t* offset) {
  // Starting at g_current keeps filling the page written last. With no pages the loop does not
  // run, so the modulo never divides by zero.
  for (uint32_t i = 0; i < g_page_count; ++i) {
    const uint32_t p = (g_current + i) % g_page_count;
    const int64_t at = placement(g_pages[p], bytes);
    if (at >= 0) {
      *offset = uint32_t(at);
      return int(p);
    }
  }
  return -1;
}

}  // namespace

GpuStaged gpu_staging_write(GpuLayerDevice* device, const void* source, uint32_t bytes) {
  if (!source || !device || bytes == 0) {
    vd_log_error("gpu: an upload of %u byte(s) has nothing to stage.\n", unsigned(bytes));
    return {nullptr, 0};
  }
  uint32_t offset = 0;
  int page = find_page(bytes, &offset);
  // Growing comes before flushing: until eight pages exist, a full ring costs a new page rather
  // than an early submit.
  if (page < 0 && g_page_count < kGpuStagingMaxPages) {
    GpuLayerTransferBuffer* buffer = make_page(device, bytes);
    if (!buffer) return {nullptr, 0};
    const uint32_t size = bytes > kGpuStagingPageBytes ? bytes : kGpuStagingPageBytes;
    g_pages[g_page_count] = {buffer, size, 0, 0};
    page = int(g_page_count++);
    offset = 0;
  }
  if (page < 0) {
    // Every page holds bytes of the batch still being recorded. Send that batch on its way
    // (it still runs before the frame's own command buffer), so every page can be cycled
    // and refilled; an upload bigger than every page replaces one page by one of its size.
    gpu_upload_batch_flush(device);
    // The flush marks the pages only if a pass was open, so they are marked here as well; doing it
    // twice changes nothing.
    gpu_staging_ring_submitted();
    page = find_page(bytes, &offset);
    // Every written page now offers its full size, so this fails only for an upload larger than
    // each of them, such as 5 MiB against eight pages of 4 MiB.
    if (page < 0) {
      GpuLayerTransferBuffer* buffer = make_page(device, bytes);
      if (buffer) {
        page = int(g_current);
        // The old buffer goes only once its replacement exists, so a failed creation leaves the
        // ring intact.
        gpu_layer_release_transfer_buffer(device, g_pages[page].buffer);
        g_pages[page] = {buffer, bytes > kGpuStagingPageBytes ? bytes : kGpuStagingPageBytes, 0, 0};
        offset = 0;
      }
    }
    if (page < 0) {
      vd_log_error("gpu: this frame's uploads exceeded %d staging page(s) of %u byte(s); %u more byte(s) could not be "
                   "placed.\n",
                   int(kGpuStagingMaxPages), unsigned(kGpuStagingPageBytes), unsigned(bytes));
      return {nullptr, 0};
    }
  }
  g_current = uint32_t(page);
  StagingPage& p = g_pages[page];
  const bool cycle = p.cycle_on_next_map != 0;
  auto* mapped = static_cast<uint8_t*>(gpu_layer_map_transfer_buffer(device, p.buffer, cycle));
  if (!mapped) {
    vd_log_error("gpu: mapping an upload staging page failed: %s\n", gpu_layer_get_error());
    return {nullptr, 0};
  }
  if (cycle) {
    offset = 0;
    // Cleared only after a successful map, so a failed one leaves the page still due for cycling.
    p.cycle_on_next_map = 0;
  }
  std::memcpy(mapped + offset, source, bytes);
  gpu_layer_unmap_transfer_buffer(device, p.buffer);
  // Counts payload only, without alignment gaps.
  g_bytes += bytes;
  p.used = offset + bytes;
  return {p.buffer, offset};
}

// Pages never written need no cycling. The used value stays as it is, since the mark alone makes
// placement start at zero.
void gpu_staging_ring_submitted() {
  for (uint32_t i = 0; i < g_page_count; ++i)
    if (g_pages[i].used) g_pages[i].cycle_on_next_map = 1;
  g_current = 0;
}

// The creation and byte counters survive, so the statistics keep counting if the ring is filled
// again.
void gpu_staging_ring_destroy(GpuLayerDevice* device) {
  for (uint32_t i = 0; i < g_page_count; ++i)
    if (device && g_pages[i].buffer) gpu_layer_release_transfer_buffer(device, g_pages[i].buffer);
  std::memset(g_pages, 0, sizeof g_pages);
  g_page_count = 0;
  g_current = 0;
}

void gpu_staging_ring_stats(uint32_t* pages, uint64_t* page_creations, uint64_t* bytes) {
  if (pages) *pages = g_page_count;
  if (page_creations) *page_creations = g_allocs;
  if (bytes) *bytes = g_bytes;
}

uint32_t gpu_staging_ring_page_bytes() { return kGpuStagingPageBytes; }

}  // namespace vd::gpu

using namespace vd::gpu;

// Opened by the first upload of a batch and shared by the later ones. A failure leaves both
// handles null, so the next call tries again from the start.
GpuLayerCopyPass* gpu_upload_batch_pass(GpuLayerDevice* device) {
  if (g_copy) return g_copy;
  if (!device) return nullptr;
  g_command = gpu_layer_acquire_command_buffer(device);
  if (!g_command) {
    vd_log_error("gpu: no command buffer for this frame's uploads: %s\n", gpu_layer_get_error());
    return nullptr;
  }
  g_copy = gpu_layer_begin_copy_pass(g_command);
  if (!g_copy) {
    vd_log_error("gpu: the upload copy pass could not be opened: %s\n", gpu_layer_get_error());
    // No pass was opened on this command buffer, so it is given back here instead of being
    // submitted empty.
    gpu_layer_cancel_command_buffer(g_command);
    g_command = nullptr;
    return nullptr;
  }
  return g_copy;
}

// Does nothing without an open pass, so a frame with no uploads submits no batch. The pass has to
// end before its command buffer is submitted.
void gpu_upload_batch_flush(GpuLayerDevice*) {
  if (!g_copy) return;
  gpu_layer_end_copy_pass(g_copy);
  g_copy = nullptr;
  if (!gpu_layer_submit_command_buffer(g_command))
    vd_log_error("gpu: submitting this frame's uploads failed: %s\n", gpu_layer_get_error());
  g_command = nullptr;
  ++g_batches;
  gpu_staging_ring_submitted();
}

uint64_t gpu_upload_batch_submits() { return g_batches; }
