#version 450
// The canvas (straight alpha) premultiplied for a compositor that blends it.

layout(set = 0, binding = 0) uniform texture2D canvas;
layout(set = 0, binding = 1) uniform sampler canvas_sampler;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

void main() {
  vec4 c = texture(sampler2D(canvas, canvas_sampler), uv);
  color = vec4(c.rgb * c.a, c.a);
}
