/*
 * Builds GLSL fragment shader sources as strings, most in an unpacked and a packed form; in packed
 * textures one texel holds a 2x2 pixel block, read per pixel by the shared PX and PixelOf helpers.
 * Options and thresholds enter as #define lines so the GLSL preprocessor picks the branches. The
 * sources cover gray conversion, copying and packing, gradients, DOG extremum detection with
 * refinement, orientation and descriptor histograms, and a histogram pyramid whose flag, histo,
 * start, step and end passes turn marked pixels into a list, plus display views.
 */
#include "engine/gl/shader_sources.h"

#include <sstream>

#include "engine/gl/program_glsl.h"

namespace quellam {

namespace {

std::string Define(const char* name, float value) {
  return std::string("#define ") + name + " " + FloatLiteral(value) + "\n";
}

std::string Define(const char* name, int value) {
  return std::string("#define ") + name + " " + std::to_string(value) + "\n";
}

// Pixel p (texture coordinates of its centre) of a packed texture.
const char* kPackedFetch = R"(
float PX(sampler2DRect t, vec2 p){
  vec2 i = floor(p); vec2 q = floor(i * 0.5); vec4 v = texture2DRect(t, q + 0.5);
  vec2 m = i - 2.0 * q;
  return m.y < 0.5 ? (m.x < 0.5 ? v.r : v.g) : (m.x < 0.5 ? v.b : v.a);
}
)";

// Centres of the four pixels of the packed texel at gl_TexCoord[0].
const char* kPackedPixels = R"(
vec2 PixelOf(int k){
  vec2 base = 2.0 * floor(gl_TexCoord[0].st) + 0.5;
  return base + vec2(k == 1 || k == 3 ? 1.0 : 0.0, k >= 2 ? 1.0 : 0.0);
}
)";

}  // namespace

std::string GraySource(bool packed) {
  // Unpacked: one gray value from the luma weights 0.299, 0.587, 0.114, copied to rgb. Packed:
  // four RGB pixels, one per texture coordinate set, become the four channels of one texel.
  if (!packed)
    return "uniform sampler2DRect tex; void main(){\n"
           "float i = dot(vec3(0.299, 0.587, 0.114), texture2DRect(tex, gl_TexCoord[0].st).rgb);\n"
           "gl_FragColor = vec4(i, i, i, 1.0);}\n";
  // Drawn with one texture coordinate set per pixel of the packed texel.
  return "uniform sampler2DRect tex; void main(){ vec3 w = vec3(0.299, 0.587, 0.114);\n"
         "gl_FragColor = vec4(dot(w, texture2DRect(tex, gl_TexCoord[0].st).rgb),\n"
         " dot(w, texture2DRect(tex, gl_TexCoord[1].st).rgb),\n"
         " dot(w, texture2DRect(tex, gl_TexCoord[2].st).rgb),\n"
         " dot(w, texture2DRect(tex, gl_TexCoord[3].st).rgb));}\n";
}

std::string TexCoordSource() {
  return "void main(){gl_FragColor = vec4(gl_TexCoord[0].st, 0.0, 1.0);}\n";
}

// Keeps red and green of the source texel, clearing blue and setting alpha to 1.
std::string CopySource() {
  return "uniform sampler2DRect tex; void main(){\n"
         "gl_FragColor = vec4(texture2DRect(tex, gl_TexCoord[0].st).rg, 0.0, 1.0);}\n";
}

// Gathers the red channel of the four pixels addressed by coordinate sets 0 to 3 into one packed
// texel.
std::string PackSource() {
  return "uniform sampler2DRect tex; void main(){\n"
         "gl_FragColor = vec4(texture2DRect(tex, gl_TexCoord[0].st).r,\n"
         " texture2DRect(tex, gl_TexCoord[1].st).r, texture2DRect(tex, gl_TexCoord[2].st).r,\n"
         " texture2DRect(tex, gl_TexCoord[3].st).r);}\n";
}

std::string GradientSource(bool packed) {
  // Unpacked output keeps red and green, then stores half the central-difference gradient length
  // in blue and its angle in alpha; a zero magnitude gives angle 0.
  if (!packed)
    return R"(uniform sampler2DRect tex;
void main(){
  vec4 c = texture2DRect(tex, gl_TexCoord[0].st);
  float dx = texture2DRect(tex, gl_TexCoord[0].st + vec2(1.0, 0.0)).r -
             texture2DRect(tex, gl_TexCoord[0].st - vec2(1.0, 0.0)).r;
  float dy = texture2DRect(tex, gl_TexCoord[0].st + vec2(0.0, 1.0)).r -
             texture2DRect(tex, gl_TexCoord[0].st - vec2(0.0, 1.0)).r;
  float mag = 0.5 * length(vec2(dx, dy));
  float ang = mag == 0.0 ? 0.0 : atan(dy, dx);
  gl_FragColor = vec4(c.r, c.g, mag, ang);
}
)";
  // Packed form writes three targets: the texel difference tex - texp, then the magnitudes and
  // angles of its four pixels. PX picks a pixel from its 2x2 texel, e.g. centre (5.5, 2.5) reads
  // texel (2.5, 1.5), channel g. A flat pixel has dx = dy = 0, so atan gets (0, 1) and gives 0.
  return std::string("uniform sampler2DRect tex; uniform sampler2DRect texp;\n") + kPackedFetch +
         kPackedPixels + R"(
void main(){
  vec4 mag; vec4 ang;
  for(int k = 0; k < 4; ++k){
    vec2 p = PixelOf(k);
    float dx = PX(tex, p + vec2(1.0, 0.0)) - PX(tex, p - vec2(1.0, 0.0));
    float dy = PX(tex, p + vec2(0.0, 1.0)) - PX(tex, p - vec2(0.0, 1.0));
    float m = 0.5 * length(vec2(dx, dy));
    float a = atan(dy, m == 0.0 ? dx + 1.0 : dx);
    if(k == 0){ mag.r = m; ang.r = a; } else if(k == 1){ mag.g = m; ang.g = a; }
    else if(k == 2){ mag.b = m; ang.b = a; } else { mag.a = m; ang.a = a; }
  }
  gl_FragData[0] = texture2DRect(tex, gl_TexCoord[0].st) - texture2DRect(texp, gl_TexCoord[0].st);
  gl_FragData[1] = mag;
  gl_FragData[2] = ang;
}
)";
}

std::string TruncateSource(bool packed) {
  // Unpacked: coordinates past truncate are clamped, repeating the last column and row.
  if (!packed)
    return "uniform sampler2DRect tex; uniform vec2 truncate; void main(){\n"
           "gl_FragColor = texture2DRect(tex, min(gl_TexCoord[0].st, truncate));}\n";
  // truncate.xy is half the last pixel centre; every pixel beyond the image
  // takes the value of the nearest last column or row pixel.
  return std::string("uniform sampler2DRect tex; uniform vec4 truncate;\n") + kPackedFetch +
         kPackedPixels + R"(
void main(){
  vec2 last = 2.0 * truncate.xy;
  gl_FragColor = vec4(PX(tex, min(PixelOf(0), last)), PX(tex, min(PixelOf(1), last)),
                      PX(tex, min(PixelOf(2), last)), PX(tex, min(PixelOf(3), last)));
}
)";
}

std::string ZeroSource() { return "void main(){gl_FragColor = vec4(0.0);}"; }

// t0 bounds the raw contrast, t1 the interpolated contrast and t2 the curvature ratio tr^2/det,
// all baked in as constants; SUBPIXEL is on only when full is.
std::string KeypointSource(const ShaderOptions& o, float t0, float t1, float t2, bool full) {
  std::ostringstream s;
  s << Define("THRESHOLD0", t0) << Define("THRESHOLD1", t1) << Define("THRESHOLD2", t2)
    << Define("SUBPIXEL", o.subpixel && full ? 1 : 0) << Define("FULL", full ? 1 : 0)
    << Define("ADAPTIVE", o.adaptive_dog ? 1 : 0) << Define("PACKED", o.packed ? 1 : 0)
    << "uniform sampler2DRect tex; uniform sampler2DRect texU; uniform sampler2DRect texD;\n";
  // Packed DOG values are fetched per pixel with PX and the adaptive level comes from texI;
  // unpacked ones read DOG from green and the level from red of tex.
  if (o.packed) {
    s << "uniform sampler2DRect texI;\n"
      << kPackedFetch << kPackedPixels
      << "#define DOG(t, p) PX(t, p)\n#define LEVEL(p) PX(texI, p)\n";
  } else {
    s << "#define DOG(t, p) texture2DRect(t, p).g\n#define LEVEL(p) texture2DRect(tex, p).r\n";
  }
  // Solve eliminates the augmented 3x3 system with row swaps and returns zero when a pivot
  // magnitude falls below 1e-10. Detect keeps a strict extremum beyond ±t0 over its 8 neighbours;
  // ADAPTIVE scales both thresholds by min(2*level + 0.1, 1), so level 0.2 gives 0.5. FULL rejects
  // det <= 0 or tr^2 > THRESHOLD2*det, and values not beyond every 3x3 neighbour in texU and texD;
  // SUBPIXEL rejects when the interpolated value lies within ±t1 or any offset exceeds 1.
  s << R"(
vec3 Solve(vec4 r0, vec4 r1, vec4 r2){
  vec4 t;
  if(abs(r1.x) > abs(r0.x)){ t = r0; r0 = r1; r1 = t; }
  if(abs(r2.x) > abs(r0.x)){ t = r0; r0 = r2; r2 = t; }
  if(abs(r0.x) < 1e-10) return vec3(0.0);
  r1 -= r0 * (r1.x / r0.x); r2 -= r0 * (r2.x / r0.x);
  if(abs(r2.y) > abs(r1.y)){ t = r1; r1 = r2; r2 = t; }
  if(abs(r1.y) < 1e-10) return vec3(0.0);
  r2 -= r1 * (r2.y / r1.y);
  if(abs(r2.z) < 1e-10) return vec3(0.0);
  float z = r2.w / r2.z; float y = (r1.w - r1.z * z) / r1.y;
  return vec3((r0.w - r0.y * y - r0.z * z) / r0.x, y, z);
}
// Mark of pixel p: 1 maximum, -1 minimum, 0 none; offsets of the refinement.
float Detect(vec2 p, bool refine, out vec3 offset){
  offset = vec3(0.0);
  float t0 = THRESHOLD0; float t1 = THRESHOLD1;
#if ADAPTIVE
  float s = min(2.0 * LEVEL(p) + 0.1, 1.0); t0 *= s; t1 *= s;
#endif
  float v = DOG(tex, p);
  float l = DOG(tex, p + vec2(-1.0, 0.0)); float r = DOG(tex, p + vec2(1.0, 0.0));
  float d = DOG(tex, p + vec2(0.0, -1.0)); float u = DOG(tex, p + vec2(0.0, 1.0));
  float dl = DOG(tex, p + vec2(-1.0, -1.0)); float ul = DOG(tex, p + vec2(-1.0, 1.0));
  float dr = DOG(tex, p + vec2(1.0, -1.0)); float ur = DOG(tex, p + vec2(1.0, 1.0));
  float nmax = max(max(max(l, r), max(d, u)), max(max(dl, ul), max(dr, ur)));
  float nmin = min(min(min(l, r), min(d, u)), min(min(dl, ul), min(dr, ur)));
  float mark = 0.0;
  if(v > t0 && v > nmax) mark = 1.0; else if(v < -t0 && v < nmin) mark = -1.0;
  if(mark == 0.0) return 0.0;
#if FULL
  float fxx = (l - v) + (r - v); float fyy = (d - v) + (u - v);
  float fxy = 0.25 * ((ur - ul) - (dr - dl));
  float det = fxx * fyy - fxy * fxy; float tr = fxx + fyy;
  if(det <= 0.0 || tr * tr > THRESHOLD2 * det) return 0.0;
  float umax = -1e30; float umin = 1e30;
  for(int j = -1; j <= 1; ++j) for(int i = -1; i <= 1; ++i){
    vec2 q = p + vec2(float(i), float(j));
    float a = DOG(texU, q); float b = DOG(texD, q);
    umax = max(umax, max(a, b)); umin = min(umin, min(a, b));
  }
  if(mark > 0.0 && v < umax) return 0.0;
  if(mark < 0.0 && v > umin) return 0.0;
#if SUBPIXEL
  if(!refine) return mark;
  float su = DOG(texU, p); float sd = DOG(texD, p);
  vec3 g = vec3(0.5 * (r - l), 0.5 * (u - d), 0.5 * (su - sd));
  float dxx = r + l - 2.0 * v; float dyy = u + d - 2.0 * v; float dss = su + sd - 2.0 * v;
  float dxs = 0.25 * ((DOG(texU, p + vec2(1.0, 0.0)) - DOG(texU, p - vec2(1.0, 0.0))) -
                      (DOG(texD, p + vec2(1.0, 0.0)) - DOG(texD, p - vec2(1.0, 0.0))));
  float dys = 0.25 * ((DOG(texU, p + vec2(0.0, 1.0)) - DOG(texU, p - vec2(0.0, 1.0))) -
                      (DOG(texD, p + vec2(0.0, 1.0)) - DOG(texD, p - vec2(0.0, 1.0))));
  offset = Solve(vec4(dxx, fxy, dxs, -g.x), vec4(fxy, dyy, dys, -g.y), vec4(dxs, dys, dss, -g.z));
  if(abs(v + 0.5 * dot(g, offset)) <= t1 || any(greaterThan(abs(offset), vec3(1.0)))) return 0.0;
#endif
#endif
  return mark;
}
)";
  // Unpacked target 0 holds the gradient as GradientSource writes it, and target 1 is 1 for a
  // maximum, 0.5 for a minimum or 0, followed by the offsets. Packed marks sums k + 1 times each
  // marked pixel's mark, so a lone maximum at pixel 2 gives 3 and a lone minimum there -3; the
  // offsets are those of the refined pixel.
  if (!o.packed) {
    s << R"(
void main(){
  vec2 p = gl_TexCoord[0].st;
  vec4 c = texture2DRect(tex, p);
  float dx = texture2DRect(tex, p + vec2(1.0, 0.0)).r - texture2DRect(tex, p - vec2(1.0, 0.0)).r;
  float dy = texture2DRect(tex, p + vec2(0.0, 1.0)).r - texture2DRect(tex, p - vec2(0.0, 1.0)).r;
  float mag = 0.5 * length(vec2(dx, dy));
  gl_FragData[0] = vec4(c.r, c.g, mag, mag == 0.0 ? 0.0 : atan(dy, dx));
  vec3 offset;
  float mark = Detect(p, true, offset);
  gl_FragData[1] = mark == 0.0 ? vec4(0.0) : vec4(mark > 0.0 ? 1.0 : 0.5, offset);
}
)";
  } else {
    // Every pixel of the texel is tested; only the highest-numbered one still
    // marked is refined, and its rejection clears the texel.
    s << R"(
void main(){
  float marks = 0.0; int last = -1; vec3 offset;
  for(int k = 0; k < 4; ++k){
    float m = Detect(PixelOf(k), false, offset);
    if(m != 0.0){ marks += float(k + 1) * m; last = k; }
  }
  if(last < 0){ gl_FragColor = vec4(0.0); return; }
  if(Detect(PixelOf(last), true, offset) == 0.0){ gl_FragColor = vec4(0.0); return; }
  gl_FragColor = vec4(marks, offset);
}
)";
  }
  return s.str();
}

namespace {

// The fetches of a gradient texture by pixel centre, unpacked or packed.
std::string GradientFetches(bool packed) {
  // Packed gradients come as two textures, magnitude and angle, read per pixel; unpacked ones as
  // one texture with magnitude in blue and angle in alpha, matching GradientSource.
  if (packed)
    return std::string("uniform sampler2DRect gtex; uniform sampler2DRect otex;\n") + kPackedFetch +
           "#define MAG(p) PX(gtex, p)\n#define ANG(p) PX(otex, p)\n";
  return "uniform sampler2DRect gradTex;\n"
         "#define MAG(p) texture2DRect(gradTex, p).b\n#define ANG(p) texture2DRect(gradTex, p).a\n";
}

}  // namespace

// size.z selects the mode: 0 takes the scale from the feature's w and yields one angle; nonzero
// starts from |size.z|, scaled by size.w raised to an exponent from the feature (packed, also
// times f.z) or from texS under OFFSETS, and a negative size.z then writes position and scale and
// skips the histogram.
std::string OrientationSource(const ShaderOptions& o) {
  std::ostringstream s;
  if (o.nvidia) s << "#pragma optionNV(ifcvt none)\n#pragma optionNV(unroll all)\n";
  // OFFSETS, on whenever subpixel or keep_sign is, reads refined offsets and the scale exponent
  // from texS; DYNAMIC picks direct array indexing over a loop comparing each bin.
  s << Define("GAUSSIAN_WF", o.orientation_gaussian_factor)
    << Define("SAMPLE_WF", o.orientation_window_factor)
    << Define("ORIENTATION_THRESHOLD", o.orientation_peak_threshold)
    << Define("MAX_ORIENTATIONS", o.max_orientations)
    << Define("OFFSETS", o.subpixel || o.keep_sign ? 1 : 0)
    << Define("KEEP_SIGN", o.keep_sign ? 1 : 0) << Define("DYNAMIC", o.dynamic_indexing ? 1 : 0)
    << Define("PACKED", o.packed ? 1 : 0) << "uniform sampler2DRect tex; uniform vec4 size;\n"
    << (o.packed ? "" : "uniform sampler2DRect texS;\n") << GradientFetches(o.packed);
  // 36 bins of 10 degrees; each sample within radius win, skipping a one-pixel border, adds its
  // magnitude times exp(-d²/(2 gsigma²)). Two wrapping smoothing passes use weights 1,3,6,7,6,3,1
  // over 27. Strict peaks above ORIENTATION_THRESHOLD times the top are kept, the four highest
  // sorted, each refined by a parabola: l=2, c=4, r=3 gives den = -3 and k + 0.5 + 1/6. Detected
  // features get the kept count in z and up to MAX_ORIENTATIONS angles in radians.
  s << R"(
int Wrap(int i){ return i < 0 ? i + 36 : (i >= 36 ? i - 36 : i); }
void main(){
  vec4 f = texture2DRect(tex, gl_TexCoord[0].st);
  vec2 pos = f.xy; float sigma;
  bool detected = size.z != 0.0;
  if(detected){
#if PACKED
    sigma = abs(size.z) * pow(size.w, f.w) * f.z;
#else
    sigma = abs(size.z);
#if OFFSETS
    vec4 k = texture2DRect(texS, pos);
    pos += k.yz; sigma *= pow(size.w, k.w);
#if KEEP_SIGN
    if(k.x < 0.75) sigma = -sigma;
#endif
#endif
#endif
  } else {
    sigma = f.w;
  }
  if(size.z < 0.0){ gl_FragData[0] = vec4(pos, 0.0, sigma); gl_FragData[1] = vec4(0.0); return; }
  float gsigma = sigma * GAUSSIAN_WF;
  float win = abs(sigma * SAMPLE_WF * GAUSSIAN_WF);
  float r2 = win * win + 0.5;
  float spread = 2.0 * gsigma * gsigma;
  float bins[36];
  for(int i = 0; i < 36; ++i) bins[i] = 0.0;
  vec2 centre = floor(pos) + 0.5;
  float R = ceil(win);
  for(float y = -R; y <= R; y += 1.0) for(float x = -R; x <= R; x += 1.0){
    vec2 p = centre + vec2(x, y);
    vec2 index = p - 0.5;
    if(any(lessThan(index, vec2(1.0))) || any(greaterThan(index, size.xy - 2.0))) continue;
    vec2 d = p - pos; float dd = dot(d, d);
    if(dd > r2) continue;
    float w = MAG(p) * exp(-dd / spread);
    float b = floor(degrees(ANG(p)) / 10.0);
    if(b < 0.0) b += 36.0;
    b = clamp(b, 0.0, 35.0);
#if DYNAMIC
    bins[int(b)] += w;
#else
    for(int k = 0; k < 36; ++k) if(float(k) == b) bins[k] += w;
#endif
  }
  float t[36];
  for(int pass = 0; pass < 2; ++pass){
    for(int k = 0; k < 36; ++k) t[k] = bins[k];
    for(int k = 0; k < 36; ++k)
      bins[k] = (t[Wrap(k - 3)] + 3.0 * t[Wrap(k - 2)] + 6.0 * t[Wrap(k - 1)] + 7.0 * t[k] +
                 6.0 * t[Wrap(k + 1)] + 3.0 * t[Wrap(k + 2)] + t[Wrap(k + 3)]) / 27.0;
  }
  float top = 0.0;
  for(int k = 0; k < 36; ++k) top = max(top, bins[k]);
  float hh = top * ORIENTATION_THRESHOLD;
  // Heights and refined positions (in bins) of the highest peaks.
  vec4 ph = vec4(-1.0); vec4 pa = vec4(0.0);
  float first = -1.0;
  for(int k = 0; k < 36; ++k){
    float c = bins[k]; float l = bins[Wrap(k - 1)]; float r = bins[Wrap(k + 1)];
    if(first < 0.0 && c == top) first = float(k) + 0.5;
    if(!(c > l && c > r)) continue;
    float den = r + l - 2.0 * c;
    float th = float(k) + 0.5 - (den != 0.0 ? 0.5 * (r - l) / den : 0.0);
#if MAX_ORIENTATIONS < 2
    if(c == top && ph.x < 0.0){ ph.x = c; pa.x = th; }
#else
    if(c <= hh) continue;
    if(c > ph.x){ ph = vec4(c, ph.xyz); pa = vec4(th, pa.xyz); }
    else if(c > ph.y){ ph = vec4(ph.x, c, ph.yz); pa = vec4(pa.x, th, pa.yz); }
    else if(c > ph.z){ ph = vec4(ph.xy, c, ph.z); pa = vec4(pa.xy, th, pa.z); }
    else if(c > ph.w){ ph.w = c; pa.w = th; }
#endif
  }
  // A histogram without a strict peak (flat) takes the centre of its first highest bin.
  if(ph.x < 0.0){ ph.x = top; pa.x = max(first, 0.5); }
#if MAX_ORIENTATIONS < 2
  gl_FragData[0] = vec4(pos, radians(pa.x * 10.0), sigma);
  gl_FragData[1] = vec4(0.0);
#else
  if(!detected){
    gl_FragData[0] = vec4(pos, radians(pa.x * 10.0), sigma);
    gl_FragData[1] = vec4(0.0);
  } else {
    vec4 kept = vec4(greaterThanEqual(ph, vec4(0.0)));
    if(MAX_ORIENTATIONS < 4) kept.w = 0.0;
    if(MAX_ORIENTATIONS < 3) kept.z = 0.0;
    gl_FragData[0] = vec4(pos, dot(kept, vec4(1.0)), sigma);
    gl_FragData[1] = radians(pa * 10.0) * kept;
  }
#endif
}
)";
  return s.str();
}

std::string SimpleOrientationSource(bool packed) {
  // Copies the feature position and reads its angle at that position; the scale is size unpacked,
  // or size.x times size.y to the power f.w packed.
  if (!packed)
    return "uniform sampler2DRect tex; uniform sampler2DRect oTex; uniform float size;\n"
           "void main(){ vec4 f = texture2DRect(tex, gl_TexCoord[0].st);\n"
           "gl_FragColor = vec4(f.xy, texture2DRect(oTex, f.xy).a, size);}\n";
  return std::string(
             "uniform sampler2DRect tex; uniform sampler2DRect oTex; uniform vec2 size;\n") +
         kPackedFetch +
         "void main(){ vec4 f = texture2DRect(tex, gl_TexCoord[0].st);\n"
         "gl_FragColor = vec4(f.xy, PX(oTex, f.xy), size.x * pow(size.y, f.w));}\n";
}

// rect chooses axis-aligned cells sized by the feature's zw over four, instead of a grid rotated
// by the feature's angle with cell size |f.w * size.z|.
std::string DescriptorSource(const ShaderOptions& o, bool rect) {
  std::ostringstream s;
  if (o.nvidia) s << "#pragma optionNV(ifcvt none)\n#pragma optionNV(unroll all)\n";
  // RPI is 4/pi, mapping an angle difference onto 8 orientation bins.
  s << "#define M_PI 3.14159265\n#define TWO_PI 6.2831853\n#define RPI 1.2732395\n"
    << Define("RECT", rect ? 1 : 0) << Define("PACKED", o.packed ? 1 : 0)
    << "uniform sampler2DRect tex; uniform vec4 dsize; uniform vec4 size;\n"
    << GradientFetches(o.packed);
  // Each output texel is one cell of a 4x4 grid: dp = (19, 3) gives q = 2, r = 1, cell 11 and co =
  // (1.5, 0.5). Samples within the rotated cell add magnitude times bilinear spatial weights and
  // exp(-|v|²/8), split linearly between two wrapping bins: o = 2.25 puts 0.75 of the weight in
  // bin 2 and 0.25 in bin 3. Positions below 1 or above size - 1 give zeros.
  s << R"(
void main(){
  // A feature owns 8 texels in two rows: cells 0-7 in the first, 8-15 below.
  vec2 dp = floor(gl_TexCoord[0].st);
  float q = floor(dp.x / 8.0); float r = floor(dp.y / 2.0);
  float fi = r * floor(dsize.x / 8.0) + q;
  float cell = (dp.y - 2.0 * r) * 8.0 + (dp.x - 8.0 * q);
  vec2 fp = vec2(mod(fi, dsize.z), floor(fi * dsize.w)) + 0.5;
  vec4 f = texture2DRect(tex, fp);
  vec2 pos = f.xy;
  if(any(lessThan(pos, vec2(1.0))) || any(greaterThan(pos, size.xy - 1.0))){
    gl_FragData[0] = vec4(0.0); gl_FragData[1] = vec4(0.0); return;
  }
  vec2 co = vec2(mod(cell, 4.0) - 1.5, floor(cell / 4.0) - 1.5);
#if RECT
  float angle = 0.0;
  vec2 spt = abs(f.zw) / 4.0;
#else
  float angle = mod(f.z + M_PI, TWO_PI) - M_PI;
  if(angle <= -M_PI) angle += TWO_PI;
  vec2 spt = vec2(abs(f.w * size.z));
#endif
  float cs = cos(angle); float sn = sin(angle);
  vec2 off = co * spt;
  vec2 centre = pos + vec2(cs * off.x - sn * off.y, sn * off.x + cs * off.y);
  float R = ceil(max(spt.x, spt.y) * 1.4142136);
  vec4 h0 = vec4(0.0); vec4 h1 = vec4(0.0);
  vec2 base = floor(centre) + 0.5;
  for(float y = -R; y <= R; y += 1.0) for(float x = -R; x <= R; x += 1.0){
    vec2 p = base + vec2(x, y);
    vec2 pi = p - 0.5;
    if(any(lessThan(pi, vec2(1.0))) || any(greaterThan(pi, size.xy - 2.0))) continue;
    vec2 d = p - centre;
    vec2 n = vec2(cs * d.x + sn * d.y, -sn * d.x + cs * d.y) / spt;
    if(abs(n.x) >= 1.0 || abs(n.y) >= 1.0) continue;
    vec2 v = n + co;
    float w = MAG(p) * (1.0 - abs(n.x)) * (1.0 - abs(n.y)) * exp(-0.125 * dot(v, v));
    float o = mod(RPI * (angle - ANG(p)), 8.0);
    float b0 = floor(o); float fr = o - b0;
    if(b0 >= 8.0) b0 -= 8.0;
    float b1 = b0 + 1.0; if(b1 >= 8.0) b1 -= 8.0;
    vec4 lo = vec4(0.0, 1.0, 2.0, 3.0); vec4 hi = vec4(4.0, 5.0, 6.0, 7.0);
    h0 += w * (1.0 - fr) * vec4(equal(vec4(b0), lo)) + w * fr * vec4(equal(vec4(b1), lo));
    h1 += w * (1.0 - fr) * vec4(equal(vec4(b0), hi)) + w * fr * vec4(equal(vec4(b1), hi));
  }
  gl_FragData[0] = h0; gl_FragData[1] = h1;
}
)";
  return s.str();
}

// Each output channel is 1 or 0 for the source texel at its coordinate set; with bounds, flags
// whose coordinates reach bbox (its xz when packed) are cleared.
std::string GenListFlagSource(bool bounds, bool packed) {
  std::ostringstream s;
  s << "uniform sampler2DRect tex;\n";
  if (bounds) s << (packed ? "uniform vec4 bbox;\n" : "uniform vec2 bbox;\n");
  s << "void main(){ vec4 m = vec4(texture2DRect(tex, gl_TexCoord[0].st).r,\n"
       " texture2DRect(tex, gl_TexCoord[1].st).r, texture2DRect(tex, gl_TexCoord[2].st).r,\n"
       " texture2DRect(tex, gl_TexCoord[3].st).r);\n"
       "vec4 flag = vec4(notEqual(m, vec4(0.0)));\n";
  if (bounds) {
    const char* limit = packed ? "bbox.xz" : "bbox";
    for (int k = 0; k < 4; ++k)
      s << "if(any(greaterThanEqual(gl_TexCoord[" << k << "].st, " << limit << "))) flag[" << k
        << "] = 0.0;\n";
  }
  s << "gl_FragColor = flag;}\n";
  return s.str();
}

// Summing all four channels of a child counts its flags, one level up the pyramid.
std::string GenListHistoSource() {
  // Channel k of the output is the count of child block k.
  return "uniform sampler2DRect tex; void main(){ vec4 one = vec4(1.0);\n"
         "gl_FragColor = vec4(dot(texture2DRect(tex, gl_TexCoord[0].st), one),\n"
         " dot(texture2DRect(tex, gl_TexCoord[1].st), one),\n"
         " dot(texture2DRect(tex, gl_TexCoord[2].st), one),\n"
         " dot(texture2DRect(tex, gl_TexCoord[3].st), one));}\n";
}

namespace {

// One descent of the histogram pyramid: the child of the texel at pos whose
// running count contains index, in the order (-0.5, -0.5), (0.5, -0.5),
// (-0.5, 0.5), (0.5, 0.5).
const char* kDescend = R"(
vec3 Descend(vec4 counts, vec2 pos, float index){
  vec2 child = 2.0 * floor(pos);
  if(index < counts.r) return vec3(child + vec2(0.5, 0.5), index);
  index -= counts.r;
  if(index < counts.g) return vec3(child + vec2(1.5, 0.5), index);
  index -= counts.g;
  if(index < counts.b) return vec3(child + vec2(0.5, 1.5), index);
  return vec3(child + vec2(1.5, 1.5), index - counts.b);
}
)";

}  // namespace

// Descend takes the child whose running count holds index: counts (2, 0, 3, 1) and index 4 pass r
// and g and stop in b at (0.5, 1.5) past 2*floor(pos), leaving index 2. Start gives each output
// texel the list index p.y*width + p.x and descends once from the single top texel.
std::string GenListStartSource() {
  return std::string("uniform sampler2DRect tex0; uniform float width;\n") + kDescend + R"(
void main(){
  vec2 p = floor(gl_TexCoord[0].st);
  float index = p.y * width + p.x;
  gl_FragColor = vec4(Descend(texture2DRect(tex0, vec2(0.5, 0.5)), vec2(0.5, 0.5), index), 1.0);
}
)";
}

// Each step descends one level from the position and remaining index that the previous pass
// stored.
std::string GenListStepSource() {
  return std::string("uniform sampler2DRect tex; uniform sampler2DRect tex0;\n") + kDescend + R"(
void main(){
  vec4 state = texture2DRect(tex, gl_TexCoord[0].st);
  gl_FragColor = vec4(Descend(texture2DRect(tex0, state.xy), state.xy, state.z), 1.0);
}
)";
}

// n = clamp(|k.r|, 1, 4) - 1 picks the pixel inside the texel, e.g. k.r = -3 gives n = 2 and
// offset (0, 1); the refined offsets k.gb are added, z is the mark's sign under KEEP_SIGN or else
// 1, and w copies k.a.
std::string GenListEndSource(bool keep_sign) {
  std::ostringstream s;
  s << Define("KEEP_SIGN", keep_sign ? 1 : 0)
    << "uniform sampler2DRect tex; uniform sampler2DRect ktex;\n"
    << R"(
void main(){
  vec4 state = texture2DRect(tex, gl_TexCoord[0].st);
  vec4 k = texture2DRect(ktex, state.xy);
  float n = clamp(abs(k.r), 1.0, 4.0) - 1.0;
  vec2 pixel = 2.0 * floor(state.xy) + vec2(mod(n, 2.0), floor(n / 2.0)) + 0.5;
#if KEEP_SIGN
  float third = sign(k.r);
#else
  float third = 1.0;
#endif
  gl_FragColor = vec4(pixel + k.gb, third, k.a);
}
)";
  return s.str();
}

// Cases 1 to 3 show red, green scaled by 20 around mid-gray, and blue scaled by 5; case 4 shows
// red above 0.75 in red and other nonzero marks in green.
std::string DisplaySource(int which, bool packed) {
  // The packed forms are drawn with a full-size quad whose coordinates address
  // texels; the channel is picked by the pixel's parity.
  std::string fetch =
      packed ? std::string(kPackedFetch) +
                   "vec4 Fetch(sampler2DRect t){ vec2 p = gl_TexCoord[0].st * 2.0;"
                   " return vec4(PX(t, p)); }\n"
             : "vec4 Fetch(sampler2DRect t){ return texture2DRect(t, gl_TexCoord[0].st); }\n";
  std::string head = "uniform sampler2DRect tex;\n" + fetch;
  switch (which) {
    case 0:
      return head + "void main(){ gl_FragColor = Fetch(tex); }\n";
    case 1:
      return head + "void main(){ gl_FragColor = vec4(vec3(Fetch(tex).r), 1.0); }\n";
    case 2:
      return head + "void main(){ gl_FragColor = vec4(vec3(0.5 + 20.0 * Fetch(tex).g), 1.0); }\n";
    case 3:
      return head + "void main(){ gl_FragColor = vec4(vec3(5.0 * Fetch(tex).b), 1.0); }\n";
    case 4:
      return head +
             "void main(){ vec4 k = Fetch(tex);\n"
             "gl_FragColor = k.r == 0.0 ? vec4(0.0) : (k.r > 0.75 ? vec4(1.0, 0.0, 0.0, 1.0)"
             " : vec4(0.0, 1.0, 0.0, 1.0)); }\n";
    // Each feature takes four display texels, one per box corner: corners 0 to 3 get signs
    // (-1,-1), (1,-1), (1,1), (-1,1), scaled by sizes.x times |f.w|.
    default:
      // sizes = (3 scale, display width, list width, 1 / list width): the
      // feature of a display texel and a box of its scale around it.
      return "uniform sampler2DRect tex; uniform vec4 sizes;\n"
             "void main(){ vec2 p = floor(gl_TexCoord[0].st);\n"
             "float index = floor(p.x / 4.0) + p.y * floor(sizes.y / 4.0);\n"
             "vec2 fp = vec2(mod(index, sizes.z), floor(index * sizes.w)) + 0.5;\n"
             "vec4 f = texture2DRect(tex, fp);\n"
             "float corner = mod(p.x, 4.0);\n"
             "vec2 d = sizes.x * abs(f.w) * vec2(corner == 1.0 || corner == 2.0 ? 1.0 : -1.0,"
             " corner >= 2.0 ? 1.0 : -1.0);\n"
             "gl_FragColor = vec4(f.xy + d, 0.0, 1.0); }\n";
  }
}

}  // namespace quellam
