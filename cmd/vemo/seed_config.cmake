# Copies SRC to DST unless DST exists: the person's settings are never replaced.
if(NOT EXISTS "${DST}")
  file(COPY_FILE "${SRC}" "${DST}")
endif()
