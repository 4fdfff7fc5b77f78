/*
 * Puts decoded frames on an SDL window by one of two routes behind a common interface. A texture
 * image uploads the pixels when it takes a frame and leaves scaling to the renderer. A scaled
 * image only keeps the frame, and does its scaling at draw time, when the target size is known.
 * Screen holds the logical size of one rendered frame, and its WindowRect converts logical
 * coordinates to window pixels both for the scaled image's drawing and for its coverage test, so
 * the two agree on placement.
 */
#include "viewer/image.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <string>

namespace corvane::viewer {

namespace {

base::Error SdlError(const char* what) {
  return base::Error(std::string("sdl: ") + what + ": " + SDL_GetError());
}

// SDL names formats by their bytes in memory with BGRA32 and RGBA32, whatever the host's
// endianness.
Uint32 SdlFormat(media::PixelOrder order) {
  return order == media::PixelOrder::kRgba ? SDL_PIXELFORMAT_RGBA32 : SDL_PIXELFORMAT_BGRA32;
}

int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Starts at 1, so no image is numbered 0; the atomic increment gives each image its own number.
std::atomic<uint64_t> next_image_serial{1};

// Whether frame is the picture an image of w x h takes.
bool Fits(const media::Frame& frame, int64_t w, int64_t h) {
  // Both factors are widened to size_t before multiplying, so the product is not computed in int.
  const size_t need = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  // A buffer larger than the picture is accepted, and the excess is ignored. Height needs no sign
  // check of its own because both Create functions refuse sizes of zero or less.
  return w > 0 && frame.width == w && frame.height == h && frame.pix.size() >= need;
}

}  // namespace

Image::Image(int64_t width, int64_t height, media::PixelOrder order)
    : w_(width), h_(height), order_(order), serial_(next_image_serial.fetch_add(1)) {}

void Image::TextureDeleter::operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }

base::Result<std::unique_ptr<TextureImage>> TextureImage::Create(SDL_Renderer* renderer,
                                                                int64_t width, int64_t height,
                                                                media::PixelOrder order,
                                                                uint32_t format) {
  // The upper bounds make the casts to int below lossless.
  if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX) {
    return base::Error("sdl: bad image size");
  }
  if (format == 0) format = SdlFormat(order);
  TexturePtr t(SDL_CreateTexture(renderer, format, SDL_TEXTUREACCESS_STREAMING,
                                 static_cast<int>(width), static_cast<int>(height)));
  if (!t) return SdlError("create texture");
  SDL_SetTextureScaleMode(t.get(), SDL_ScaleModeLinear);
  SDL_SetTextureBlendMode(t.get(), SDL_BLENDMODE_NONE);
  return std::unique_ptr<TextureImage>(new TextureImage(width, height, order, std::move(t)));
}

base::Status TextureImage::Take(const media::Frame& frame) {
  if (!Fits(frame, Width(), Height())) return base::Error("sdl: image write of the wrong size");
  // The stride is Width() * 4, so rows must be packed without padding. SDL copies the pixels
  // during the call, so the frame may be released afterwards.
  if (SDL_UpdateTexture(tex_.get(), nullptr, frame.pix.data(), static_cast<int>(Width() * 4)) !=
      0) {
    return SdlError("update texture");
  }
  return base::Ok();
}

void TextureImage::Draw(Screen& screen, double scale, double tx, double ty) {
  const SDL_FRect dst{static_cast<float>(tx), static_cast<float>(ty),
                      static_cast<float>(static_cast<double>(Width()) * scale),
                      static_cast<float>(static_cast<double>(Height()) * scale)};
  SDL_RenderCopyF(screen.renderer(), tex_.get(), nullptr, &dst);
}

// Makes no texture and needs no renderer: the scaled size is unknown until the first Draw, which
// creates the texture then.
base::Result<std::unique_ptr<ScaledImage>> ScaledImage::Create(int64_t width, int64_t height,
                                                              media::PixelOrder order,
                                                              uint32_t format) {
  // The scaled copy is at most the window's size, but the pixels are the frame's: keep them
  // within what 4 * width * height can count in a size_t and an int stride.
  if (width <= 0 || height <= 0 || width > INT_MAX / 4 || height > INT_MAX ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > (uint64_t{1} << 32)) {
    return base::Error("sdl: bad image size");
  }
  return std::unique_ptr<ScaledImage>(new ScaledImage(width, height, order, format));
}

base::Status ScaledImage::Take(const media::Frame& frame) {
  if (!Fits(frame, Width(), Height())) return base::Error("sdl: image write of the wrong size");
  frame_ = frame;
  // Marks the texture's contents as stale. Scaling waits for the next draw, so a frame replaced
  // before it is drawn costs no scaling.
  ++generation_;
  return base::Ok();
}

// Does up to two steps: a new size remakes the texture, and a new frame or a new texture refills
// it. Redrawing the same frame at the same size does neither and returns the cached texture.
SDL_Texture* ScaledImage::ScaledTo(SDL_Renderer* renderer, int w, int h) {
  if (!tex_ || scaled_w_ != w || scaled_h_ != h) {
    tex_.reset(SDL_CreateTexture(renderer, format_, SDL_TEXTUREACCESS_STREAMING, w, h));
    if (!tex_) return nullptr;
    SDL_SetTextureBlendMode(tex_.get(), SDL_BLENDMODE_NONE);
    scaled_w_ = w;
    scaled_h_ = h;
    // A new texture has no picture yet, so its generation is set to differ from the current one,
    // which forces the fill below even if the frame has not changed.
    scaled_generation_ = generation_ - 1;
  }
  if (scaled_generation_ != generation_) {
    void* dst = nullptr;
    int pitch = 0;
    // On failure the scaled generation stays old, so the next draw tries again. The pitch comes
    // from SDL and may exceed w * 4, so it is passed on to the scaler.
    if (SDL_LockTexture(tex_.get(), nullptr, &dst, &pitch) != 0) return nullptr;
    scaler_.Scale(frame_.pix.data(), Width(), Height(), Width() * 4, static_cast<uint8_t*>(dst), w,
                  h, pitch);
    SDL_UnlockTexture(tex_.get());
    scaled_generation_ = generation_;
  }
  return tex_.get();
}

bool ScaledImage::Covers(const Screen& screen, double scale, double tx, double ty) const {
  int ow = 0, oh = 0;
  const std::optional<SDL_Rect> at =
      screen.WindowRect(tx, ty, static_cast<double>(Width()) * scale,
                        static_cast<double>(Height()) * scale, &ow, &oh);
  // Every window edge must be reached. A 1280x720 picture at scale 1 on a 1280x720 screen in a
  // 1920x1200 window starts at y = 60, so the result is false and the bars still need clearing.
  return at && at->x <= 0 && at->y <= 0 && at->x + at->w >= ow && at->y + at->h >= oh;
}

void ScaledImage::Draw(Screen& screen, double scale, double tx, double ty) {
  if (!frame_.buffer && frame_.pix.empty()) return;  // nothing taken yet
  int ow = 0, oh = 0;
  const std::optional<SDL_Rect> at =
      screen.WindowRect(tx, ty, static_cast<double>(Width()) * scale,
                        static_cast<double>(Height()) * scale, &ow, &oh);
  if (!at) return;
  const SDL_Rect dst = *at;
  SDL_Renderer* r = screen.renderer();
  SDL_Texture* t = ScaledTo(r, dst.w, dst.h);
  if (t == nullptr) return;
  // Drawn in window pixels, one texture pixel to one window pixel, then the logical screen is
  // put back for what is drawn after.
  SDL_RenderSetLogicalSize(r, 0, 0);
  SDL_RenderSetViewport(r, nullptr);
  SDL_RenderSetScale(r, 1, 1);
  SDL_RenderCopy(r, t, nullptr, &dst);
  SDL_RenderSetLogicalSize(r, ClampInt(screen.Width()), ClampInt(screen.Height()));
}

void Screen::Fill(Color c) {
  SDL_SetRenderDrawColor(r_, c.r, c.g, c.b, c.a);
  // SDL_RenderClear ignores the viewport, which is how the letterbox borders get the colour too.
  SDL_RenderClear(r_);
}

void Screen::FillRect(int64_t x, int64_t y, int64_t w, int64_t h, Color c) {
  // Clips to the logical screen: x = -10 with w = 30 becomes 0 to 20, a width of 20. A rectangle
  // wholly outside, or an empty one, draws nothing.
  int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  int64_t x1 = std::min(x + w, w_), y1 = std::min(y + h, h_);
  if (x1 <= x0 || y1 <= y0) return;
  SDL_Rect rect{ClampInt(x0), ClampInt(y0), ClampInt(x1 - x0), ClampInt(y1 - y0)};
  // Without blending, the colour replaces what is there, alpha included.
  SDL_SetRenderDrawBlendMode(r_, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(r_, c.r, c.g, c.b, c.a);
  SDL_RenderFillRect(r_, &rect);
}

std::optional<SDL_Rect> Screen::WindowRect(double tx, double ty, double w, double h, int* ow,
                                           int* oh) const {
  // SDL fits the logical screen into the window at the largest scale that fits, centred.
  if (SDL_GetRendererOutputSize(r_, ow, oh) != 0 || *ow <= 0 || *oh <= 0 || w_ <= 0 || h_ <= 0) {
    return std::nullopt;
  }
  // For a 1280x720 screen in a 1920x1200 window, fit is min(1.5, 1.67) = 1.5, ox is 0 and oy is
  // (1200 - 1080) / 2 = 60.
  const double fit = std::min(static_cast<double>(*ow) / static_cast<double>(w_),
                              static_cast<double>(*oh) / static_cast<double>(h_));
  const double ox = (static_cast<double>(*ow) - static_cast<double>(w_) * fit) / 2;
  const double oy = (static_cast<double>(*oh) - static_cast<double>(h_) * fit) / 2;
  // The edges are rounded, not the size, so two pictures sharing a logical edge meet without a gap
  // or overlap. The width can therefore vary by a pixel with the position.
  const double x0 = std::round(ox + tx * fit), y0 = std::round(oy + ty * fit);
  const double x1 = std::round(ox + (tx + w) * fit), y1 = std::round(oy + (ty + h) * fit);
  // Placed pictures fit the window; one that would not is not scaled to a size beyond it.
  if (x1 - x0 < 1 || y1 - y0 < 1 || x1 - x0 > 2.0 * *ow || y1 - y0 > 2.0 * *oh) {
    return std::nullopt;
  }
  return SDL_Rect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                  static_cast<int>(y1 - y0)};
}

void Screen::DrawImage(Image& img, double scale, double tx, double ty) {
  img.Draw(*this, scale, tx, ty);
}

bool Screen::Covers(const Image& img, double scale, double tx, double ty) const {
  return img.Covers(*this, scale, tx, ty);
}

}  // namespace corvane::viewer
