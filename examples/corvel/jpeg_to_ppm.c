/* jpeg_to_ppm: decodes a JPEG file into a PPM (colour) or PGM (grey) image.
 *
 *   jpeg_to_ppm input.jpg output.ppm
 *
 * The library reports a fatal error by calling the error manager's
 * fatal_error routine, which must not return. This one prints the message
 * and jumps back into main, which cleans up and carries on: damaged input
 * ends with exit status 1 and no partial output, never with a crash.
 * Recoverable damage (a truncated file, corrupt data) only raises warnings:
 * the image is still written, and the warnings are counted. */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <corvel.h>

struct recovering_errors {
  error_manager standard; /* first: the library sees only this part */
  jmp_buf back;
};

static void jump_back(common_object* object) {
  struct recovering_errors* errors = (struct recovering_errors*)object->error_handler;
  object->error_handler->print(object); /* the message, on standard error */
  longjmp(errors->back, 1);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: jpeg_to_ppm input.jpg output.ppm\n");
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 1;
  }

  struct recovering_errors errors;
  decompress_object jpeg;
  /* Set after setjmp and read after the jump: volatile keeps them right. */
  FILE* volatile out = NULL;
  uint8_t* volatile row = NULL;

  jpeg.error_handler = jpeg_std_error(&errors.standard);
  errors.standard.fatal_error = jump_back;
  if (setjmp(errors.back)) {
    jpeg_destroy_decompress(&jpeg);
    free(row);
    fclose(in);
    if (out) {
      fclose(out);
      remove(argv[2]);
    }
    fprintf(stderr, "jpeg_to_ppm: %s: not decoded\n", argv[1]);
    return 1;
  }

  jpeg_create_decompress(&jpeg);
  jpeg_stdio_src(&jpeg, in);
  jpeg_read_header(&jpeg, 1);
  /* PPM holds RGB and PGM grey; anything else is converted to RGB (a
   * conversion the library cannot do is a fatal error like any other). */
  if (jpeg.output_space != COLOR_GRAY) jpeg.output_space = COLOR_RGB;
  jpeg_start_decompress(&jpeg);

  const size_t stride = (size_t)jpeg.out_width * (size_t)jpeg.out_color_count;
  row = malloc(stride);
  out = fopen(argv[2], "wb");
  if (!row || !out) {
    perror(argv[2]);
    jpeg_destroy_decompress(&jpeg);
    free(row);
    if (out) fclose(out);
    fclose(in);
    return 1;
  }
  fprintf(out, "P%c\n%u %u\n255\n", jpeg.out_color_count == 1 ? '5' : '6', (unsigned)jpeg.out_width,
          (unsigned)jpeg.out_height);
  while (jpeg.rows_read < jpeg.out_height) {
    uint8_t* rows[1] = {row};
    jpeg_read_scanlines(&jpeg, rows, 1);
    fwrite(row, 1, stride, out);
  }
  jpeg_finish_decompress(&jpeg);

  long warnings = errors.standard.warning_count;
  jpeg_destroy_decompress(&jpeg);
  free(row);
  fclose(in);
  if (fclose(out) != 0) {
    perror(argv[2]);
    return 1;
  }
  if (warnings) fprintf(stderr, "jpeg_to_ppm: %s: decoded with %ld warning(s)\n", argv[1], warnings);
  return 0;
}
