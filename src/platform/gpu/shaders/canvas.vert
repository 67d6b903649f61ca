#version 450
// One triangle that covers the whole target, without vertex buffers. The
// visible target spans texture coordinates 0 to `extent`.

layout(set = 0, binding = 2) uniform View {
  // The target's size in units of the canvas at the window's scale.
  vec2 extent;
  vec2 padding;
} view;

layout(location = 0) out vec2 uv;

void main() {
  uint index = uint(gl_VertexIndex);
  float x = float((index << 1u) & 2u);
  float y = float(index & 2u);
  // Vulkan's clip space points y down, so texture row 0 lies at the top.
  gl_Position = vec4(x * 2.0 - 1.0, y * 2.0 - 1.0, 0.0, 1.0);
  uv = vec2(x, y) * view.extent;
}
