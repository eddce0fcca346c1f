// Pipe sub-detector: reports the VCI model's named pipe while it exists.
#pragma once

struct ModDet;
struct SubDet;

enum {
  // The pipe driver's path holds "\\.\pipe\" and the name in 32 bytes.
  PIPEDET_MODEL_MAX = 22,
};

// Null for an empty model name or one longer than PIPEDET_MODEL_MAX characters.
SubDet *PipeDet_Create(ModDet *owner, const char *model);
