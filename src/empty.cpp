// Placeholder translation unit for a library family that has no sources yet.
