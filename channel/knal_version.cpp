// Placeholder translation unit until the channel sources land.
extern "C" const char* KnalLibraryName() { return "knal"; }
