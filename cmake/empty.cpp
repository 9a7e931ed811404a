// The one source of a library target whose folder holds no sources.
