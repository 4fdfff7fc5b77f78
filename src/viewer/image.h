// Images and the screen they are drawn on, over SDL2's renderer. Main thread only: every call
// here is one of SDL's video functions, which belong to the thread that opened the window. An
// image owns its textures and must be released before the Window whose renderer made them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "media/frame.h"
#include "media/scale.h"

struct SDL_Renderer;
struct SDL_Texture;
struct SDL_Rect;

namespace corvane::viewer {

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0xFF;
};

class Image;

// The logical screen of one rendered frame: coordinates in logical pixels, which SDL fits into
// the window (scale min(window/screen), centred).
class Screen {
 public:
  Screen(SDL_Renderer* renderer, int64_t width, int64_t height)
      : r_(renderer), w_(width), h_(height) {}

  int64_t Width() const { return w_; }
  int64_t Height() const { return h_; }
  SDL_Renderer* renderer() const { return r_; }

  // Every pixel of the window set to c, the borders around the logical screen included.
  void Fill(Color c);
  // Sets every pixel of the rectangle that lies on the screen.
  void FillRect(int64_t x, int64_t y, int64_t w, int64_t h, Color c);
  // Draws img scaled by scale, then moved by (tx, ty) screen pixels, filtered, over what is
  // there (Image::Draw).
  void DrawImage(Image& img, double scale, double tx, double ty);
  // Whether DrawImage with these arguments sets every pixel of the window, so that nothing
  // needs to be cleared first (Image::Covers).
  bool Covers(const Image& img, double scale, double tx, double ty) const;

  // Where a w x h picture at (tx, ty) of the logical screen lands in window pixels, rounded to
  // whole pixels, with the window's size; none when the window has no size or the picture would
  // be far larger than the window.
  std::optional<SDL_Rect> WindowRect(double tx, double ty, double w, double h, int* ow,
                                     int* oh) const;

 private:
  SDL_Renderer* r_;
  int64_t w_;
  int64_t h_;
};

// One picture for the screen, in one byte order, drawn opaque (its alpha is not read), so
// drawing it is a copy rather than a blend. Two kinds behind this interface, chosen by the
// Window for its renderer: TextureImage for a GPU, ScaledImage for SDL's software renderer.
class Image {
 public:
  virtual ~Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Shows frame, which must be Width() x Height() in order() with 4 * Width() * Height() bytes
  // of pixels.
  virtual base::Status Take(const media::Frame& frame) = 0;
  // Draws the picture scaled by scale, then moved by (tx, ty) logical pixels.
  virtual void Draw(Screen& screen, double scale, double tx, double ty) = 0;
  // Whether Draw with these arguments sets every pixel of the window.
  virtual bool Covers(const Screen& /*screen*/, double /*scale*/, double /*tx*/,
                      double /*ty*/) const {
    return false;
  }
  // Whether the image keeps the frame it was given (ScaledImage) rather than a copy of its
  // pixels in a texture.
  virtual bool kept() const = 0;
  // The texture last drawn from: a TextureImage's own, a ScaledImage's scaled copy (null before
  // its first Draw).
  virtual SDL_Texture* texture() const = 0;

  int64_t Width() const { return w_; }
  int64_t Height() const { return h_; }
  media::PixelOrder order() const { return order_; }
  // Unique to each image made, so that a caller can tell an image from its replacement.
  uint64_t serial() const { return serial_; }

 protected:
  Image(int64_t width, int64_t height, media::PixelOrder order);
  struct TextureDeleter {
    void operator()(SDL_Texture* t) const;
  };
  using TexturePtr = std::unique_ptr<SDL_Texture, TextureDeleter>;

 private:
  const int64_t w_;
  const int64_t h_;
  const media::PixelOrder order_;
  const uint64_t serial_;
};

// A streaming texture that Take fills (a copy of the pixels; the frame is not kept) and that
// the renderer scales as it draws, which costs a GPU nothing. Placed with the offsets as they
// are, between whole pixels.
class TextureImage final : public Image {
 public:
  // format 0 is the one SDL names by order's bytes.
  static base::Result<std::unique_ptr<TextureImage>> Create(SDL_Renderer* renderer, int64_t width,
                                                           int64_t height,
                                                           media::PixelOrder order,
                                                           uint32_t format = 0);
  base::Status Take(const media::Frame& frame) override;
  void Draw(Screen& screen, double scale, double tx, double ty) override;
  bool kept() const override { return false; }
  SDL_Texture* texture() const override { return tex_.get(); }

 private:
  TextureImage(int64_t width, int64_t height, media::PixelOrder order, TexturePtr tex)
      : Image(width, height, order), tex_(std::move(tex)) {}
  TexturePtr tex_;
};

// For SDL's software renderer: the image keeps the frame itself (a reference to its pooled
// pixels, no copy), and Draw scales them on the CPU (PixelScaler) to the exact size drawn, on
// whole window pixels, into a texture in the window's own pixel format, so that the renderer
// only copies rows. An upload and SDL's own scaling cost far more.
class ScaledImage final : public Image {
 public:
  // format: the SDL pixel format of the scaled texture.
  static base::Result<std::unique_ptr<ScaledImage>> Create(int64_t width, int64_t height,
                                                          media::PixelOrder order,
                                                          uint32_t format);
  base::Status Take(const media::Frame& frame) override;
  void Draw(Screen& screen, double scale, double tx, double ty) override;
  bool Covers(const Screen& screen, double scale, double tx, double ty) const override;
  bool kept() const override { return true; }
  SDL_Texture* texture() const override { return tex_.get(); }

 private:
  ScaledImage(int64_t width, int64_t height, media::PixelOrder order, uint32_t format)
      : Image(width, height, order), format_(format) {}
  // The pixels scaled to w x h in the texture, made or refreshed when the size or the pixels
  // changed since the last call; null if the renderer refused the texture.
  SDL_Texture* ScaledTo(SDL_Renderer* renderer, int w, int h);

  const uint32_t format_;
  TexturePtr tex_;
  media::Frame frame_;              // the picture kept, 4 * Width() * Height() bytes of pixels
  uint64_t generation_ = 0;         // bumped whenever frame_ changes
  uint64_t scaled_generation_ = 0;  // of the pixels now in tex_
  int scaled_w_ = 0;
  int scaled_h_ = 0;
  media::PixelScaler scaler_;
};

}  // namespace corvane::viewer
