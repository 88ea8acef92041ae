# Writes the certificate's SHA-1 thumbprint as 40 upper-case hex digits.
execute_process(COMMAND ${OPENSSL} x509 -in ${CERT} -noout -fingerprint -sha1
                OUTPUT_VARIABLE fp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "^.*=" "" fp "${fp}")
string(REPLACE ":" "" fp "${fp}")
string(TOUPPER "${fp}" fp)
file(WRITE ${OUT} "${fp}\n")
