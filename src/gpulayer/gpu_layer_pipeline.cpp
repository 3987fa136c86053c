// GPU layer: descriptor-set and pipeline layouts (the four-set convention of the header)
// and graphics pipelines, with every blend, compare and vertex-format value checked.
#include "gpulayer/gpu_layer_internal.h"

namespace vd::gpu {

namespace {

// Makes a layout whose bindings are numbered 0 to count - 1, each holding one descriptor. A count
// of 0 is legal in Vulkan and gives a layout with no bindings. On failure it returns a null handle
// without setting an error; layer_create_set_layouts checks the handles and reports.
VkDescriptorSetLayout make_set_layout(VkDevice vk, VkDescriptorType type, uint32_t count, VkShaderStageFlags stages) {
  std::vector<VkDescriptorSetLayoutBinding> bindings(count);
  for (uint32_t i = 0; i < count; i++) bindings[i] = {i, type, 1, stages, nullptr};
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = count;
  info.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (vkCreateDescriptorSetLayout(vk, &info, nullptr, &layout) != VK_SUCCESS) return VK_NULL_HANDLE;
  return layout;
}

// Finds or makes the pipeline layout for one combination of counts. Pipelines with equal counts
// share one handle, which belongs to the device's list and not to the pipeline. The counts are
// used directly as array indexes, so vu and fu may not exceed kGpuLayerMaxUniformSlots, nor fs
// kGpuLayerMaxFragmentSamplers.
VkPipelineLayout pipeline_layout(GpuLayerDevice* d, uint32_t vu, uint32_t fs, uint32_t fu) {
  for (const auto& e : d->pipeline_layouts)
    if (e.vertex_uniforms == vu && e.fragment_samplers == fs && e.fragment_uniforms == fu) return e.layout;
  // Set 0 is empty, set 1 holds vertex uniforms, set 2 fragment samplers and set 3 fragment
  // uniforms. A count of 0 picks the empty layout, so the later sets keep their numbers: vu = 1,
  // fs = 2, fu = 0 gives empty, one uniform, two samplers, empty.
  VkDescriptorSetLayout sets[4] = {d->empty_set_layout, d->uniform_set_layouts[vu], d->sampler_set_layouts[fs],
                                   d->uniform_set_layouts[fu]};
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = 4;
  info.pSetLayouts = sets;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkResult r = vkCreatePipelineLayout(d->device, &info, nullptr, &layout);
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreatePipelineLayout failed: %s", layer_vk_result_name(r));
    return VK_NULL_HANDLE;
  }
  // Reached on success alone, so a failed combination is not remembered and is tried again by the
  // next pipeline that needs it.
  d->pipeline_layouts.push_back({vu, fs, fu, layout});
  return layout;
}

// An unlisted value becomes VK_BLEND_FACTOR_MAX_ENUM, which no listed factor maps to. The caller
// tests for it, so a bad value cast into the enum is reported and never reaches the driver.
VkBlendFactor vk_blend_factor(GpuLayerBlendFactor f) {
  switch (f) {
    case GpuLayerBlendFactor::Zero: return VK_BLEND_FACTOR_ZERO;
    case GpuLayerBlendFactor::One: return VK_BLEND_FACTOR_ONE;
    case GpuLayerBlendFactor::SrcColor: return VK_BLEND_FACTOR_SRC_COLOR;
    case GpuLayerBlendFactor::OneMinusSrcColor: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case GpuLayerBlendFactor::DstColor: return VK_BLEND_FACTOR_DST_COLOR;
    case GpuLayerBlendFactor::OneMinusDstColor: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case GpuLayerBlendFactor::SrcAlpha: return VK_BLEND_FACTOR_SRC_ALPHA;
    case GpuLayerBlendFactor::OneMinusSrcAlpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case GpuLayerBlendFactor::DstAlpha: return VK_BLEND_FACTOR_DST_ALPHA;
    case GpuLayerBlendFactor::OneMinusDstAlpha: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case GpuLayerBlendFactor::ConstantColor: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case GpuLayerBlendFactor::OneMinusConstantColor: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    case GpuLayerBlendFactor::SrcAlphaSaturate: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    default: return VK_BLEND_FACTOR_MAX_ENUM;
  }
}

// Signals an unknown op with VK_BLEND_OP_MAX_ENUM. Vulkan ignores the blend factors for Min and
// Max, but pipeline creation still checks them, so callers must supply valid factors with those
// ops too.
VkBlendOp vk_blend_op(GpuLayerBlendOp op) {
  switch (op) {
    case GpuLayerBlendOp::Add: return VK_BLEND_OP_ADD;
    case GpuLayerBlendOp::Subtract: return VK_BLEND_OP_SUBTRACT;
    case GpuLayerBlendOp::ReverseSubtract: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case GpuLayerBlendOp::Min: return VK_BLEND_OP_MIN;
    case GpuLayerBlendOp::Max: return VK_BLEND_OP_MAX;
    default: return VK_BLEND_OP_MAX_ENUM;
  }
}

// VK_FORMAT_UNDEFINED marks an unknown format. Ubyte4Norm is read by the shader as four floats
// from 0 to 1, so a byte of 255 arrives as 1.0.
VkFormat vk_vertex_format(GpuLayerVertexElementFormat f) {
  switch (f) {
    case GpuLayerVertexElementFormat::Float: return VK_FORMAT_R32_SFLOAT;
    case GpuLayerVertexElementFormat::Float2: return VK_FORMAT_R32G32_SFLOAT;
    case GpuLayerVertexElementFormat::Float3: return VK_FORMAT_R32G32B32_SFLOAT;
    case GpuLayerVertexElementFormat::Float4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case GpuLayerVertexElementFormat::Ubyte4Norm: return VK_FORMAT_R8G8B8A8_UNORM;
    default: return VK_FORMAT_UNDEFINED;
  }
}

VkPrimitiveTopology vk_topology(GpuLayerPrimitiveType t) {
  switch (t) {
    case GpuLayerPrimitiveType::TriangleStrip: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    case GpuLayerPrimitiveType::LineList: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case GpuLayerPrimitiveType::TriangleList: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    default: return VK_PRIMITIVE_TOPOLOGY_MAX_ENUM;
  }
}

// Unlike the other mappings here, this one has no invalid result: any value besides Front and
// Back, even an out-of-range one, means no culling.
VkCullModeFlags vk_cull(GpuLayerCullMode m) {
  switch (m) {
    case GpuLayerCullMode::Front: return VK_CULL_MODE_FRONT_BIT;
    case GpuLayerCullMode::Back: return VK_CULL_MODE_BACK_BIT;
    default: return VK_CULL_MODE_NONE;
  }
}

}  // namespace

// Fills two tables in which the index is the number of bindings, so pipeline_layout can pick a set
// layout by a shader's resource count.
bool layer_create_set_layouts(GpuLayerDevice* d) {
  // With no bindings the descriptor type and stage flags are never used, so one empty layout can
  // stand in for both kinds of set.
  d->empty_set_layout = make_set_layout(d->device, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 0, 0);
  // Entry 0 of both tables is the same handle as empty_set_layout, not a layout of its own.
  // Teardown must therefore destroy it once and start its loops at 1.
  d->uniform_set_layouts[0] = d->empty_set_layout;
  d->sampler_set_layouts[0] = d->empty_set_layout;
  // Visible to all graphics stages because the same layout serves as set 1 for the vertex shader
  // and set 3 for the fragment shader. The dynamic type means buffer offsets are supplied when the
  // set is bound.
  for (uint32_t n = 1; n <= kGpuLayerMaxUniformSlots; n++)
    d->uniform_set_layouts[n] =
        make_set_layout(d->device, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, n, VK_SHADER_STAGE_ALL_GRAPHICS);
  for (uint32_t n = 1; n <= kGpuLayerMaxFragmentSamplers; n++)
    d->sampler_set_layouts[n] =
        make_set_layout(d->device, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, n, VK_SHADER_STAGE_FRAGMENT_BIT);
  // One failure does not stop the others or undo them. The layouts that were made stay in the
  // device, and layer_destroy_set_layouts skips null handles, so it can clear up a partly filled
  // table.
  bool ok = d->empty_set_layout != VK_NULL_HANDLE;
  for (auto l : d->uniform_set_layouts) ok = ok && l != VK_NULL_HANDLE;
  for (auto l : d->sampler_set_layouts) ok = ok && l != VK_NULL_HANDLE;
  if (!ok) layer_set_error("descriptor set layouts could not be made");
  return ok;
}

// Destroys the cached pipeline layouts and then the set layouts they were built from. Each
// GpuLayerGraphicsPipeline keeps a copy of its layout handle, so none may be bound after this.
void layer_destroy_set_layouts(GpuLayerDevice* d) {
  for (const auto& e : d->pipeline_layouts) vkDestroyPipelineLayout(d->device, e.layout, nullptr);
  d->pipeline_layouts.clear();
  for (uint32_t n = 1; n <= kGpuLayerMaxUniformSlots; n++)
    if (d->uniform_set_layouts[n]) vkDestroyDescriptorSetLayout(d->device, d->uniform_set_layouts[n], nullptr);
  for (uint32_t n = 1; n <= kGpuLayerMaxFragmentSamplers; n++)
    if (d->sampler_set_layouts[n]) vkDestroyDescriptorSetLayout(d->device, d->sampler_set_layouts[n], nullptr);
  if (d->empty_set_layout) vkDestroyDescriptorSetLayout(d->device, d->empty_set_layout, nullptr);
  d->empty_set_layout = VK_NULL_HANDLE;
}

// Frees just the VkPipeline. The layout is left alone because other pipelines may share it and the
// device's list owns it. The device pointer is used here, so the device must outlive the pipeline.
GpuLayerGraphicsPipeline::~GpuLayerGraphicsPipeline() {
  if (pipeline) vkDestroyPipeline(device->device, pipeline, nullptr);
}

// Checks the description piece by piece, turning each piece into a Vulkan structure on the stack,
// and makes the pipeline at the end. The first bad value sets an error and returns null. The
// pipeline object is allocated only after those checks, so the early returns have nothing to free.
GpuLayerGraphicsPipeline* gpu_layer_create_graphics_pipeline(GpuLayerDevice* d,
                                                             const GpuLayerGraphicsPipelineCreateInfo* info) {
  if (!d || !info) {
    layer_set_error("gpu_layer_create_graphics_pipeline: no device or no create info");
    return nullptr;
  }
  const GpuLayerShader* vs = info->vertex_shader;
  const GpuLayerShader* fs = info->fragment_shader;
  if (!vs || !fs || vs->stage != GpuLayerShaderStage::Vertex || fs->stage != GpuLayerShaderStage::Fragment) {
    layer_set_error("a graphics pipeline needs a vertex shader and a fragment shader");
    return nullptr;
  }

  // Vertex input.
  const GpuLayerVertexInputState& vi = info->vertex_input_state;
  // Comes before either array is read, so a wild count cannot send the loops below far past the
  // arrays. The same limit bounds attributes and buffers.
  if (vi.num_vertex_attributes > kGpuLayerMaxVertexAttributes || vi.num_vertex_buffers > kGpuLayerMaxVertexAttributes) {
    layer_set_error("%u vertex attributes and %u vertex buffers (at most %u of each)", vi.num_vertex_attributes,
                    vi.num_vertex_buffers, kGpuLayerMaxVertexAttributes);
    return nullptr;
  }
  std::vector<VkVertexInputBindingDescription> bindings;
  for (uint32_t i = 0; i < vi.num_vertex_buffers; i++) {
    const auto& b = vi.vertex_buffer_descriptions[i];
    // Step rates 0 and 1 both become Vulkan's plain per-instance rate, which advances once per
    // instance; larger steps would need the vertex attribute divisor feature. The step rate of a
    // per-vertex buffer is not looked at.
    if (b.input_rate == GpuLayerVertexInputRate::Instance && b.instance_step_rate > 1) {
      layer_set_error("instance step rates above 1 are not supported");
      return nullptr;
    }
    const VkPhysicalDeviceLimits& limits = d->properties.limits;
    // The stride limit is inclusive and the slot limit exclusive: with maxVertexInputBindings at
    // 32, slots 0 to 31 pass and 32 fails. The attribute check below treats offset and location
    // the same way.
    if (b.pitch > limits.maxVertexInputBindingStride || b.slot >= limits.maxVertexInputBindings) {
      layer_set_error("vertex buffer slot %u with a pitch of %u bytes (the device allows %u bytes)", b.slot, b.pitch,
                      limits.maxVertexInputBindingStride);
      return nullptr;
    }
    bindings.push_back({b.slot, b.pitch,
                        b.input_rate == GpuLayerVertexInputRate::Instance ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                          : VK_VERTEX_INPUT_RATE_VERTEX});
  }
  std::vector<VkVertexInputAttributeDescription> attributes;
  for (uint32_t i = 0; i < vi.num_vertex_attributes; i++) {
    const auto& a = vi.vertex_attributes[i];
    VkFormat f = vk_vertex_format(a.format);
    if (f == VK_FORMAT_UNDEFINED) {
      layer_set_error("vertex attribute %u has an invalid element format (%u)", i, static_cast<unsigned>(a.format));
      return nullptr;
    }
    if (a.offset > d->properties.limits.maxVertexInputAttributeOffset ||
        a.location >= d->properties.limits.maxVertexInputAttributes) {
      layer_set_error("vertex attribute %u at location %u, offset %u is beyond the device's limits", i, a.location,
                      a.offset);
      return nullptr;
    }
    // Vulkan requires each attribute's binding to be described. Slots need not be contiguous, so
    // this compares numbers instead of testing a range: with buffers at slots 0 and 2, an
    // attribute reading slot 1 is refused. The buffer loop has to run first.
    bool slot_known = false;
    for (const auto& b : bindings) slot_known = slot_known || b.binding == a.buffer_slot;
    if (!slot_known) {
      layer_set_error("vertex attribute %u reads buffer slot %u, which has no description", i, a.buffer_slot);
      return nullptr;
    }
    attributes.push_back({a.location, a.buffer_slot, f, a.offset});
  }
  // Both lists may be empty, for a vertex shader that builds its positions from the vertex index;
  // with counts of 0 the data pointers are not read.
  VkPipelineVertexInputStateCreateInfo vertex{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vertex.vertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
  vertex.pVertexBindingDescriptions = bindings.data();
  vertex.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
  vertex.pVertexAttributeDescriptions = attributes.data();

  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = vk_topology(info->primitive_type);
  if (assembly.topology == VK_PRIMITIVE_TOPOLOGY_MAX_ENUM) {
    layer_set_error("primitive type %u is not one this layer has", static_cast<unsigned>(info->primitive_type));
    return nullptr;
  }

  // Only the counts are fixed here. The rectangles are dynamic state, so the pointers stay null
  // and the values must be set while recording, before a draw.
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;

  const GpuLayerRasterizerState& rs = info->rasterizer_state;
  // Vulkan allows line polygon mode only with an optional device feature, so it has to be checked
  // before the pipeline is made.
  if (rs.fill_mode == GpuLayerFillMode::Line && !d->has_fill_line) {
    layer_set_error("line fill mode is not supported by this device");
    return nullptr;
  }
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.depthClampEnable = rs.enable_depth_clip ? VK_FALSE : VK_TRUE;
  raster.polygonMode = rs.fill_mode == GpuLayerFillMode::Line ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
  raster.cullMode = vk_cull(rs.cull_mode);
  // The viewport is flipped so that y points up; a triangle's winding on screen is the
  // winding it has in device coordinates, so the caller's front face maps directly.
  raster.frontFace =
      rs.front_face == GpuLayerFrontFace::Clockwise ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.depthBiasEnable = rs.enable_depth_bias ? VK_TRUE : VK_FALSE;
  raster.depthBiasConstantFactor = rs.depth_bias_constant_factor;
  raster.depthBiasClamp = rs.depth_bias_clamp;
  raster.depthBiasSlopeFactor = rs.depth_bias_slope_factor;
  // Must be set even for filled triangles, since zero is not a valid width; 1.0 needs no device
  // feature.
  raster.lineWidth = 1.0f;
  // Depth clamp is the inverse of depth clip and needs an optional device feature. Callers must
  // therefore set enable_depth_clip: a rasterizer state filled with zeros is refused here.
  if (raster.depthClampEnable) {
    layer_set_error("turning depth clipping off is not supported");
    return nullptr;
  }

  // A sample count of 0 is accepted and means the same as 1.
  if (info->multisample_state.sample_count > 1) {
    layer_set_error("multisampling is not supported");
    return nullptr;
  }
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

  // Targets.
  const GpuLayerGraphicsPipelineTargetInfo& ti = info->target_info;
  // The single color_format and blend variables below are passed to Vulkan as arrays of this
  // length, so raising the limit means turning both into real arrays.
  if (ti.num_color_targets > 1) {
    layer_set_error("%u colour targets (at most 1)", ti.num_color_targets);
    return nullptr;
  }
  VkFormat color_format = VK_FORMAT_UNDEFINED;
  VkPipelineColorBlendAttachmentState blend{};
  if (ti.num_color_targets == 1) {
    const GpuLayerColorTargetDescription& c = ti.color_target_descriptions[0];
    const LayerFormatInfo* f = layer_format_info(c.format);
    // Refuses unknown formats, depth formats and block-compressed formats, whose block edge is
    // above 1.
    if (!f || f->depth || f->block_edge > 1) {
      layer_set_error("colour target format %u cannot be rendered to", static_cast<unsigned>(c.format));
      return nullptr;
    }
    color_format = f->vk;
    const GpuLayerColorTargetBlendState& b = c.blend_state;
    // Without the enable flag all four channels are written. With it, only the low four bits
    // count: a mask of 0x17 becomes 0x7, which writes red, green and blue and leaves alpha as it
    // was.
    blend.colorWriteMask = b.enable_color_write_mask ? VkColorComponentFlags(b.color_write_mask & 0xF)
                                                     : VkColorComponentFlags(0xF);
    // With blending off, the factors and ops are neither read nor checked, so stale values there
    // do no harm.
    if (b.enable_blend) {
      blend.blendEnable = VK_TRUE;
      blend.srcColorBlendFactor = vk_blend_factor(b.src_color_blendfactor);
      blend.dstColorBlendFactor = vk_blend_factor(b.dst_color_blendfactor);
      blend.srcAlphaBlendFactor = vk_blend_factor(b.src_alpha_blendfactor);
      blend.dstAlphaBlendFactor = vk_blend_factor(b.dst_alpha_blendfactor);
      blend.colorBlendOp = vk_blend_op(b.color_blend_op);
      blend.alphaBlendOp = vk_blend_op(b.alpha_blend_op);
      if (blend.srcColorBlendFactor == VK_BLEND_FACTOR_MAX_ENUM || blend.dstColorBlendFactor == VK_BLEND_FACTOR_MAX_ENUM ||
          blend.srcAlphaBlendFactor == VK_BLEND_FACTOR_MAX_ENUM || blend.dstAlphaBlendFactor == VK_BLEND_FACTOR_MAX_ENUM) {
        layer_set_error("the colour target's blend state has an invalid blend factor (%u, %u, %u, %u)",
                        static_cast<unsigned>(b.src_color_blendfactor), static_cast<unsigned>(b.dst_color_blendfactor),
                        static_cast<unsigned>(b.src_alpha_blendfactor), static_cast<unsigned>(b.dst_alpha_blendfactor));
        return nullptr;
      }
      if (blend.colorBlendOp == VK_BLEND_OP_MAX_ENUM || blend.alphaBlendOp == VK_BLEND_OP_MAX_ENUM) {
        layer_set_error("the colour target's blend state has an invalid blend op (%u, %u)",
                        static_cast<unsigned>(b.color_blend_op), static_cast<unsigned>(b.alpha_blend_op));
        return nullptr;
      }
    }
  }
  VkPipelineColorBlendStateCreateInfo color{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  // Has to equal the colour count in the rendering info below. For a depth-only pipeline both are
  // 0 and the blend entry is ignored.
  color.attachmentCount = ti.num_color_targets;
  color.pAttachments = &blend;

  VkFormat depth_format = VK_FORMAT_UNDEFINED;
  VkFormat stencil_format = VK_FORMAT_UNDEFINED;
  const GpuLayerDepthStencilState& ds = info->depth_stencil_state;
  VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  if (ds.enable_stencil_test) {
    layer_set_error("the stencil test is not supported by this layer");
    return nullptr;
  }
  if (ti.has_depth_stencil_target) {
    const LayerFormatInfo* f = layer_format_info(ti.depth_stencil_format);
    if (!f || !f->depth) {
      layer_set_error("depth target format %u is not a depth format", static_cast<unsigned>(ti.depth_stencil_format));
      return nullptr;
    }
    depth_format = f->vk;
    // A combined format is named for both aspects, since the pipeline's formats must match the
    // attachments in use when drawing. The stencil test itself stays off.
    if (f->stencil) stencil_format = f->vk;
    // Vulkan writes no depth while the depth test is disabled, so a caller who wants unconditional
    // writes must enable the test with a compare op that always passes.
    depth.depthTestEnable = ds.enable_depth_test ? VK_TRUE : VK_FALSE;
    depth.depthWriteEnable = ds.enable_depth_write ? VK_TRUE : VK_FALSE;
    depth.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    if (ds.enable_depth_test) {
      depth.depthCompareOp = layer_vk_compare(ds.compare_op);
      if (depth.depthCompareOp == VK_COMPARE_OP_MAX_ENUM) {
        layer_set_error("the depth test has an invalid compare op (%u)", static_cast<unsigned>(ds.compare_op));
        return nullptr;
      }
    }
  } else if (ds.enable_depth_test || ds.enable_depth_write) {
    // Refused instead of ignored, so a forgotten has_depth_stencil_target shows up here and not as
    // drawing that never tests depth.
    layer_set_error("a depth test or depth write without a depth target");
    return nullptr;
  }
  if (ti.num_color_targets == 0 && !ti.has_depth_stencil_target) {
    layer_set_error("a graphics pipeline needs a colour target or a depth target");
    return nullptr;
  }

  VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;

  // Takes the place of a render pass: chained through pNext, it tells the driver the attachment
  // formats for dynamic rendering. VK_FORMAT_UNDEFINED means that attachment is absent.
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = ti.num_color_targets;
  rendering.pColorAttachmentFormats = &color_format;
  rendering.depthAttachmentFormat = depth_format;
  rendering.stencilAttachmentFormat = stencil_format;

  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs->module;
  // Points into the shader's own string, so both shaders must stay alive until the create call
  // returns.
  stages[0].pName = vs->entrypoint.c_str();
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fs->module;
  stages[1].pName = fs->entrypoint.c_str();

  // Only the fragment shader's samplers count; the layout has no set for vertex samplers. A
  // failure has already set its error, and a layout made here stays cached even if the pipeline
  // then fails.
  VkPipelineLayout layout = pipeline_layout(d, vs->num_uniform_buffers, fs->num_samplers, fs->num_uniform_buffers);
  if (!layout) return nullptr;

  VkGraphicsPipelineCreateInfo pci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  pci.pNext = &rendering;
  pci.stageCount = 2;
  pci.pStages = stages;
  pci.pVertexInputState = &vertex;
  pci.pInputAssemblyState = &assembly;
  pci.pViewportState = &viewport;
  pci.pRasterizationState = &raster;
  pci.pMultisampleState = &multisample;
  pci.pDepthStencilState = &depth;
  pci.pColorBlendState = &color;
  pci.pDynamicState = &dynamic;
  pci.layout = layout;
  auto* p = new GpuLayerGraphicsPipeline;
  p->device = d;
  VkResult r = vkCreateGraphicsPipelines(d->device, VK_NULL_HANDLE, 1, &pci, nullptr, &p->pipeline);
  if (r != VK_SUCCESS) {
    layer_set_error("vkCreateGraphicsPipelines failed: %s", layer_vk_result_name(r));
    // The destructor destroys any non-null handle, so this makes sure the delete touches nothing
    // in Vulkan. The object is not tracked yet, which is why it is deleted directly and not passed
    // to layer_release.
    p->pipeline = VK_NULL_HANDLE;
    delete p;
    return nullptr;
  }
  p->layout = layout;
  // These three counts are the key that chose the layout, so two pipelines on the same device with
  // equal counts hold the same layout handle.
  p->vertex_uniforms = vs->num_uniform_buffers;
  p->fragment_samplers = fs->num_samplers;
  p->fragment_uniforms = fs->num_uniform_buffers;
  layer_track(d, p);
  return p;
}

// A null device or pipeline makes this a no-op. The device is only checked; the release works from
// the pipeline alone.
void gpu_layer_release_graphics_pipeline(GpuLayerDevice* d, GpuLayerGraphicsPipeline* pipeline) {
  if (!d || !pipeline) return;
  layer_release(pipeline);
}

}  // namespace vd::gpu
