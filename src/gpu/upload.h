// Uploads: a ring of at most eight reusable staging pages (transfer buffers of 4 MiB, or
// of an upload's own size when it is bigger), and one copy pass per frame in a command
// buffer of its own, submitted before the frame's command buffer so every draw sees the
// bytes uploaded before it.
#pragma once

#include <cstdint>

#include "gpulayer/gpu_layer.h"

namespace vd::gpu {

inline constexpr uint32_t kGpuStagingPageBytes = 0x400000;
inline constexpr uint32_t kGpuStagingMaxPages = 8;
inline constexpr uint32_t kGpuStagingAlign = 256;

struct GpuStaged {
  GpuLayerTransferBuffer* buffer;  // null on failure
  uint32_t offset;
};

GpuStaged gpu_staging_write(GpuLayerDevice* device, const void* source, uint32_t bytes);
void gpu_staging_ring_submitted();
void gpu_staging_ring_destroy(GpuLayerDevice* device);
void gpu_staging_ring_stats(uint32_t* pages, uint64_t* page_creations, uint64_t* bytes);
uint32_t gpu_staging_ring_page_bytes();

}  // namespace vd::gpu

vd::gpu::GpuLayerCopyPass* gpu_upload_batch_pass(vd::gpu::GpuLayerDevice* device);
void gpu_upload_batch_flush(vd::gpu::GpuLayerDevice* device);
uint64_t gpu_upload_batch_submits();
