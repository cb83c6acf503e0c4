// Placeholder translation unit until the application classes land.
const char* kavAppName() { return "kav"; }
