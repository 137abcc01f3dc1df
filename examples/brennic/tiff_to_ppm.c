/* tiff_to_ppm: lists the directories (images) of a TIFF or BigTIFF file and
 * converts one of them to a PPM (colour) or PGM (grey) image.
 *
 *   tiff_to_ppm input.tif                      list the directories
 *   tiff_to_ppm input.tif N output.ppm         ... and write directory N
 *
 * Images are read a scanline at a time, so whatever the strips' compression
 * and predictor, the library hands over plain samples. Converted here: 1-, 2-,
 * 4-, 8- and 16-bit grey, 8- and 16-bit RGB (extra samples such as alpha are
 * dropped) and 8-bit palette images, with contiguous or separate planes,
 * stored in strips. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brennic.h>

/* Holds the tags that describe one directory and carries them between the two passes over the
   file. main opens the TIFF, list walks its directories and prints each, and only when N is given
   does main select that directory and let convert write it. Both passes fill the struct through
   describe, which reads whatever directory is current, so the directory has to be selected first. */
struct image {
  uint32_t width, height;
  uint16_t bits, samples, photometric, planar, compression;
};

/* The samples count is fetched before the photometric tag because the fallback depends on it:
   without that tag, three or more samples count as RGB and fewer as min-is-black grey. */
static void describe(TIFF* tif, struct image* im) {
  TIFFGetField(tif, TIFF_TAG_IMAGE_WIDTH, &im->width);
  TIFFGetField(tif, TIFF_TAG_IMAGE_LENGTH, &im->height);
  TIFFGetFieldDefaulted(tif, TIFF_TAG_BITS_PER_SAMPLE, &im->bits);
  TIFFGetFieldDefaulted(tif, TIFF_TAG_SAMPLES_PER_PIXEL, &im->samples);
  TIFFGetFieldDefaulted(tif, TIFF_TAG_PLANAR_CONFIG, &im->planar);
  TIFFGetFieldDefaulted(tif, TIFF_TAG_COMPRESSION, &im->compression);
  if (!TIFFGetField(tif, TIFF_TAG_PHOTOMETRIC, &im->photometric))
    im->photometric = im->samples >= 3 ? TIFF_PHOTOMETRIC_RGB : TIFF_PHOTOMETRIC_MIN_IS_BLACK;
}

static const char* photometric_name(uint16_t p) {
  switch (p) {
    case TIFF_PHOTOMETRIC_MIN_IS_WHITE: return "min-is-white";
    case TIFF_PHOTOMETRIC_MIN_IS_BLACK: return "min-is-black";
    case TIFF_PHOTOMETRIC_RGB: return "RGB";
    case TIFF_PHOTOMETRIC_PALETTE: return "palette";
    case TIFF_PHOTOMETRIC_SEPARATED: return "separated";
    case TIFF_PHOTOMETRIC_YCBCR: return "YCbCr";
    case TIFF_PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    default: return "other";
  }
}

/* The do loop prints the directory already loaded by the open before it asks for the next. It
   leaves the handle at the end of the chain, so a caller must select a directory again before
   reading pixels. */
static void list(TIFF* tif) {
  do {
    struct image im;
    describe(tif, &im);
    const TIFFCodecEntry* codec = TIFFFindCODEC(im.compression);
    printf("directory %u: %u x %u, %u x %u bits, %s, %s (%u)%s, %s, %u %s\n", (unsigned)TIFFCurrentDirectory(tif),
           (unsigned)im.width, (unsigned)im.height, (unsigned)im.samples, (unsigned)im.bits,
           photometric_name(im.photometric), codec ? codec->name : "compression", (unsigned)im.compression,
           TIFFIsCODECConfigured(im.compression) ? "" : " (not supported)",
           im.planar == TIFF_PLANAR_SEPARATE ? "separate planes" : "contiguous",
           (unsigned)(TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif)),
           TIFFIsTiled(tif) ? "tile(s)" : "strip(s)");
  } while (TIFFReadDirectory(tif));
}

/* Sample x of a row of `bits`-bit samples, scaled to 8 bits. */
static unsigned sample8(const uint8_t* row, uint32_t x, unsigned bits, int scale) {
  switch (bits) {
    case 8: return row[x];
    case 16: {
      uint16_t v;
      memcpy(&v, row + 2 * (size_t)x, 2); /* host order after reading */
      return v >> 8;
    }
    default: {
      /* Samples are packed from the high bit down. With 2 bits and x = 5, per_byte is 4, so the
         sample lies in row[1], shifted right by 8 - 2 * 2 = 4 and masked with 3. */
      unsigned per_byte = 8 / bits;
      unsigned v = (row[x / per_byte] >> (8 - bits * (x % per_byte + 1))) & ((1u << bits) - 1);
      /* Scaling maps the largest value to 255, so a 2-bit 2 becomes 2 * 255 / 3 = 170. Palette
         indices must stay unscaled. */
      return scale ? v * 255 / ((1u << bits) - 1) : v;
    }
  }
}

static int convert(TIFF* tif, const char* name) {
  struct image im;
  describe(tif, &im);
  const int palette = im.photometric == TIFF_PHOTOMETRIC_PALETTE;
  const int grey = im.photometric == TIFF_PHOTOMETRIC_MIN_IS_BLACK || im.photometric == TIFF_PHOTOMETRIC_MIN_IS_WHITE;
  const int rgb = im.photometric == TIFF_PHOTOMETRIC_RGB && im.samples >= 3 && (im.bits == 8 || im.bits == 16);
  const int bits_ok = im.bits == 1 || im.bits == 2 || im.bits == 4 || im.bits == 8 || (im.bits == 16 && !palette);
  if (TIFFIsTiled(tif) || !bits_ok || !(palette || grey || rgb)) {
    fprintf(stderr, "tiff_to_ppm: directory %u: this example converts strips of grey, RGB or palette samples only\n",
            (unsigned)TIFFCurrentDirectory(tif));
    return 1;
  }
  uint16_t *red = NULL, *green = NULL, *blue = NULL;
  if (palette && !TIFFGetField(tif, TIFF_TAG_COLOR_MAP, &red, &green, &blue)) {
    fprintf(stderr, "tiff_to_ppm: palette image without a colour map\n");
    return 1;
  }

  const int channels = grey ? 1 : 3;
  /* Separate RGB needs three planes in memory to build a pixel; separate grey or palette data uses
     plane 0 alone. */
  const int planes = im.planar == TIFF_PLANAR_SEPARATE ? (rgb ? 3 : 1) : 1;
  const size_t line = (size_t)TIFFScanlineSize64(tif);
  /* Planes lie back to back, with plane p starting at line * p. */
  uint8_t* in = malloc(line * (size_t)planes);
  uint8_t* out_row = malloc((size_t)im.width * (size_t)channels);
  FILE* out = fopen(name, "wb");
  int status = 0;
  if (!in || !out_row || !out) {
    perror(name);
    status = 1;
    goto done;
  }
  fprintf(out, "P%c\n%u %u\n255\n", channels == 1 ? '5' : '6', (unsigned)im.width, (unsigned)im.height);
  for (uint32_t y = 0; y < im.height && status == 0; ++y) {
    for (int p = 0; p < planes; ++p)
      if (TIFFReadScanline(tif, in + line * (size_t)p, y, (uint16_t)p) < 0) status = 1; /* message already shown */
    for (uint32_t x = 0; x < im.width && status == 0; ++x) {
      uint8_t* px = out_row + (size_t)x * (size_t)channels;
      if (grey) {
        unsigned v = sample8(in, x, im.bits, 1);
        /* Min-is-white is inverted after scaling, so a 1-bit 1 becomes 255 and is written as 0,
           black. */
        px[0] = (uint8_t)(im.photometric == TIFF_PHOTOMETRIC_MIN_IS_WHITE ? 255 - v : v);
      } else if (palette) {
        unsigned i = sample8(in, x, im.bits, 0);
        /* Colour map entries are 16 bits wide; the high byte fits the 255 maximum in the header. */
        px[0] = (uint8_t)(red[i] >> 8);
        px[1] = (uint8_t)(green[i] >> 8);
        px[2] = (uint8_t)(blue[i] >> 8);
      } else {
        /* Contiguous pixels are im.samples apart: with RGBA, pixel 2 takes samples 8, 9 and 10 and
           skips 11. */
        for (int c = 0; c < 3; ++c)
          px[c] = planes == 3 ? (uint8_t)sample8(in + line * (size_t)c, x, im.bits, 1)
                              : (uint8_t)sample8(in, x * im.samples + (uint32_t)c, im.bits, 1);
      }
    }
    if (status == 0) fwrite(out_row, 1, (size_t)im.width * (size_t)channels, out);
  }
done:
  /* Closing flushes buffered rows, so a write error may first show here. It has to come before the
     status test that removes a failed output. */
  if (out && fclose(out) != 0) status = 1;
  if (status) remove(name);
  free(in);
  free(out_row);
  return status;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: tiff_to_ppm input.tif [N output.ppm]\n");
    return 2;
  }
  TIFF* tif = TIFFOpen(argv[1], "r"); /* errors go to the library's handler (stderr) */
  if (!tif) return 1;
  list(tif);
  int status = 0;
  if (argc == 4) {
    char* end;
    long n = strtol(argv[2], &end, 10);
    /* The upper bound keeps the cast to uint16_t exact; 65536 would otherwise select directory 0.
       Testing *end rejects trailing text, as in 3x. */
    if (*end || n < 0 || n > 65535 || !TIFFSetDirectory(tif, (uint16_t)n)) {
      fprintf(stderr, "tiff_to_ppm: %s: no directory %s\n", argv[1], argv[2]);
      status = 1;
    } else {
      status = convert(tif, argv[3]);
    }
  }
  TIFFClose(tif);
  return status;
}
