// The Windows build's view of libjpeg: the framework includes <jpeglib.h> inside a namespace of
// its own and then names `boolean` in that namespace. Windows' rpcndr.h, read earlier, has
// already declared `boolean` globally (the same unsigned char), so the library's jconfig.h
// skips its own typedef and the namespace gets none; this gives it one.
#include_next <jpeglib.h>

#ifdef __RPCNDR_H__
typedef ::boolean boolean;
#endif
