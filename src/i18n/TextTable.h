// Every text the program shows or logs, with its language-file section, key
// and built-in Spanish default. Code refers to texts by these names.
#pragma once
#include <span>

namespace qp {

// Each entry holds three pointers to string literals, so it owns nothing and can be constexpr. The
// literals last for the whole program, so a pointer taken from an entry never dangles. Callers
// such as the MX lookup pass the entry itself to Text or Format rather than a string, and the
// section and key locate the text in a language file.
struct TextEntry {
    // Shared by many entries: the texts of one window or purpose use one section, such as "Log"
    // for activity-log lines and "Dialogs" for message boxes.
    const char *section;
    // Text, not a number. Most keys are three digits, but the integer entries use keys such as
    // "p002" and "pCancel-1". A key is unique within its section except where one text is
    // deliberately shared, as by Main009 and Main009Caption.
    const char *key;
    // Callers of Format pass one value for each "%s", in order. For example, Log007 has two slots,
    // and the MX lookup passes it the escaped domain and then the resolver's message. "\r\r"
    // leaves an empty line between paragraphs, as in Dialogs005 and Configuration062.
    const char *defaultText;  // UTF-8; "\r" is a line break
};

// Addressed by section and key like TextEntry, but holding a whole number instead of a text. All
// the integer entries sit in the Configuration section, with keys that begin with "p" and so stay
// apart from that section's numbered text keys.
struct IntegerEntry {
    const char *section;
    const char *key;
    int defaultValue;
};

namespace texts {
// clang-format off
inline constexpr TextEntry Buttons001{"Buttons", "001", "&Aceptar"};
// Qt reads "&" before a letter in a button or menu caption as that caption's keyboard shortcut and
// does not show it. A literal ampersand in such a caption needs "&&".
inline constexpr TextEntry Buttons002{"Buttons", "002", "&Cancelar"};
// "inline constexpr" gives each entry a single definition shared by every file that includes this
// header, so all callers refer to the same object.
inline constexpr TextEntry Configuration001{"Configuration", "001", "&Permitir recepción de mensajes de otras máquinas"};
// Configuration002 and 003 are the text before and after one number field, so a translation must
// split its sentence at the same place. Captions 026 and 027 instead carry their unit inside a
// single text.
inline constexpr TextEntry Configuration002{"Configuration", "002", "Cerrar quickPost después de"};
inline constexpr TextEntry Configuration003{"Configuration", "003", "segundos sin ser utilizado"};
inline constexpr TextEntry Configuration004{"Configuration", "004", "Crear log de envios"};
inline constexpr TextEntry Configuration005{"Configuration", "005", "Núm. Máximo de líneas en el log"};
inline constexpr TextEntry Configuration006{"Configuration", "006", "Escuchar en el puerto"};
inline constexpr TextEntry Configuration007{"Configuration", "007", "Número máximo de envios simultáneos"};
inline constexpr TextEntry Configuration008{"Configuration", "008", "Opciones de la Bandeja del Sistema"};
inline constexpr TextEntry Configuration009{"Configuration", "009", "Iniciar en la Bandeja del Sistema"};
inline constexpr TextEntry Configuration010{"Configuration", "010", "Minimizar en la Bandeja del Sistema"};
inline constexpr TextEntry Configuration011{"Configuration", "011", "Cerrar la ventana la envia a la Bandeja del Sistema"};
inline constexpr TextEntry Configuration012{"Configuration", "012", "Configuración"};
inline constexpr TextEntry Configuration013{"Configuration", "013", "Número máximo de reintentos"};
inline constexpr TextEntry Configuration014{"Configuration", "014", "&Fuentes"};
inline constexpr TextEntry Configuration015{"Configuration", "015", "Ejecutar quickPost al iniciar la sesión"};
inline constexpr TextEntry Configuration016{"Configuration", "016", "General"};
inline constexpr TextEntry Configuration017{"Configuration", "017", "Avanzadas"};
inline constexpr TextEntry Configuration018{"Configuration", "018", "Modificación de Cabeceras"};
inline constexpr TextEntry Configuration019{"Configuration", "019", "Borrar Cabecera X-Mailer"};
inline constexpr TextEntry Configuration020{"Configuration", "020", "Borrar cabeceras ..."};
// Header names are asked for without the colon, while added headers take the "Header: text" form
// that Configuration116 insists on when a line is wrong.
inline constexpr TextEntry Configuration021{"Configuration", "021", "Introduce los nombres de las cabeceras (sin los dos puntos)"};
inline constexpr TextEntry Configuration022{"Configuration", "022", "Añadir cabeceras ..."};
inline constexpr TextEntry Configuration023{"Configuration", "023", "Introduce la cabecera y su texto (ej. X-Server: quickPost)"};
// An example of the "IP/mask" form that Configuration115 asks for when a line cannot be read.
inline constexpr TextEntry Configuration024{"Configuration", "024", "ej. 192.168.100.1/255.255.255.0 "};
inline constexpr TextEntry Configuration025{"Configuration", "025", "Cancelar si existe ventana con el texto"};
inline constexpr TextEntry Configuration026{"Configuration", "026", "Max. tiempo espera DNS (segs)"};
inline constexpr TextEntry Configuration027{"Configuration", "027", "Max. tiempo espera envio (segs)"};
inline constexpr TextEntry Configuration028{"Configuration", "028", "&Color..."};
// From 100 on, texts come in pairs for the settings checks: a title naming the wrong value, then a
// hint with the accepted range. For example, 110 pairs with 111 for retries (1-9), and 112 pairs
// with 113 for a wait of 5-30 seconds. The ranges appear only in these texts.
inline constexpr TextEntry Configuration100{"Configuration", "100", "Número de hilos máximo incorrecto"};
inline constexpr TextEntry Configuration101{"Configuration", "101", "El número mínimo de hilos es 1"};
inline constexpr TextEntry Configuration102{"Configuration", "102", "Tiempo de cierre incorrecto"};
inline constexpr TextEntry Configuration103{"Configuration", "103", "El tiempo de mínimo de cierre son 15 segundos"};
inline constexpr TextEntry Configuration104{"Configuration", "104", "Número máximo de líneas en el log incorrecto"};
inline constexpr TextEntry Configuration105{"Configuration", "105", "Si no quieres ninguna línea desactiva la creación del log"};
inline constexpr TextEntry Configuration106{"Configuration", "106", "Número de puerto incorrecto"};
// The port range text has a key of its own, next to the port caption 106.
inline constexpr TextEntry Configuration107{"Configuration", "107", "Selecciona un Número de puerto en el rango (1-65535)"};
inline constexpr TextEntry Configuration108{"Configuration", "108", "Para activar/desactivar la recepción de otras máquinas es necesario reiniciar quickPost"};
inline constexpr TextEntry Configuration109{"Configuration", "109", "Para cambiar el puerto de escucha es necesario reiniciar quickPost"};
inline constexpr TextEntry Configuration110{"Configuration", "110", "Número máximo de reintentos incorrecto"};
inline constexpr TextEntry Configuration111{"Configuration", "111", "Selecciona un Número de reintentos en el rango (1-9)"};
inline constexpr TextEntry Configuration112{"Configuration", "112", "Tiempo de espera incorrecto"};
inline constexpr TextEntry Configuration113{"Configuration", "113", "Selecciona un tiempo de espera en el rango (5-30) segundos"};
inline constexpr TextEntry Configuration114{"Configuration", "114", "Error en la línea:"};
inline constexpr TextEntry Configuration115{"Configuration", "115", "Introduzca en formato \"IP/Máscara de red\""};
inline constexpr TextEntry Configuration116{"Configuration", "116", "Introduzca en formato \"Cabecera:Texto\""};
// The two choices under this caption correspond to the two branches of ChooseDNSServers. One uses
// the nameserver lines of the resolver configuration; the other copies the configured list as it
// is.
inline constexpr TextEntry Configuration117{"Configuration", "117", "Servidores DNS"};
inline constexpr TextEntry Configuration118{"Configuration", "118", "Autodetectar"};
inline constexpr TextEntry Configuration119{"Configuration", "119", "Establecer en el cuadro de texto inferior..."};
inline constexpr TextEntry Configuration120{"Configuration", "120", "Introduzca IPs correctas (Ejemplo: 127.10.0.5)\""};
inline constexpr TextEntry Configuration121{"Configuration", "121", "No devolver mensajes"};
inline constexpr TextEntry Configuration200{"Configuration", "200", "Cabeceras"};
// The delivery tab: smarthost, TLS to exchangers, HELO name, retries of temporary failures.
inline constexpr TextEntry Configuration029{"Configuration", "029", "Entrega"};
inline constexpr TextEntry Configuration030{"Configuration", "030", "Servidor de envío (smarthost)"};
inline constexpr TextEntry Configuration031{"Configuration", "031", "Servidor"};
inline constexpr TextEntry Configuration032{"Configuration", "032", "Puerto"};
inline constexpr TextEntry Configuration033{"Configuration", "033", "Seguridad"};
// Each security choice names its usual port. Configuration080 and 081 are the warnings for a port
// that contradicts the chosen security, and 081 puts the port number in its "%s".
inline constexpr TextEntry Configuration034{"Configuration", "034", "STARTTLS (puerto 587)"};
inline constexpr TextEntry Configuration035{"Configuration", "035", "TLS (puerto 465)"};
inline constexpr TextEntry Configuration036{"Configuration", "036", "Ninguna (sin cifrar)"};
inline constexpr TextEntry Configuration037{"Configuration", "037", "Usuario"};
inline constexpr TextEntry Configuration038{"Configuration", "038", "Contraseña"};
inline constexpr TextEntry Configuration039{"Configuration", "039", "Fichero de contraseña"};
inline constexpr TextEntry Configuration040{"Configuration", "040", "&Probar"};
inline constexpr TextEntry Configuration041{"Configuration", "041", "Cifrado con los servidores de correo"};
inline constexpr TextEntry Configuration042{"Configuration", "042", "Si el servidor lo ofrece"};
inline constexpr TextEntry Configuration043{"Configuration", "043", "Obligatorio"};
inline constexpr TextEntry Configuration044{"Configuration", "044", "Nunca"};
inline constexpr TextEntry Configuration045{"Configuration", "045", "Nombre para HELO"};
inline constexpr TextEntry Configuration046{"Configuration", "046", "Reintentar los fallos temporales durante"};
inline constexpr TextEntry Configuration047{"Configuration", "047", "días"};
inline constexpr TextEntry Configuration048{"Configuration", "048", "Vacío: entrega directa a los servidores de correo de cada dominio"};
// The password goes to the desktop keychain. Without a keychain, 051 describes the fallback file,
// and Log137 is logged when that file lacks permissions 0600, in which case it is not used.
inline constexpr TextEntry Configuration049{"Configuration", "049", "Se guarda en el llavero del escritorio, nunca en el fichero de configuración"};
inline constexpr TextEntry Configuration050{"Configuration", "050", "sin cambios"};
inline constexpr TextEntry Configuration051{"Configuration", "051", "Sin llavero: un fichero con la contraseña en su primera línea y permisos 0600"};
inline constexpr TextEntry Configuration052{"Configuration", "052", "Vacío: el dominio del remitente"};
inline constexpr TextEntry Configuration053{"Configuration", "053", "Nombre de servidor incorrecto"};
inline constexpr TextEntry Configuration054{"Configuration", "054", "Número de días incorrecto"};
inline constexpr TextEntry Configuration055{"Configuration", "055", "Selecciona un número de días en el rango (1-30)"};
inline constexpr TextEntry Configuration056{"Configuration", "056", "Nombre para HELO incorrecto: escribe un nombre de máquina (ej. correo.ejemplo.com) o déjalo vacío"};
inline constexpr TextEntry Configuration057{"Configuration", "057", "Escribe la contraseña o un fichero de contraseña, no los dos"};
// The "%s" receives the keychain's own error text.
inline constexpr TextEntry Configuration058{"Configuration", "058", "No se ha podido guardar la contraseña en el llavero: %s"};
inline constexpr TextEntry Configuration059{"Configuration", "059", "Prueba del servidor de envío"};
// The server test fills 060 with the server, 061 with the server and then the user, and 062 with
// the server and then the failure, which appears after an empty line.
inline constexpr TextEntry Configuration060{"Configuration", "060", "%s ha aceptado la conexión"};
inline constexpr TextEntry Configuration061{"Configuration", "061", "%s ha aceptado la conexión y el usuario %s"};
inline constexpr TextEntry Configuration062{"Configuration", "062", "La prueba con %s ha fallado:\r\r%s"};
inline constexpr TextEntry Configuration063{"Configuration", "063", "Escribe el usuario al que pertenece la contraseña"};
// The advanced tab: whether other local users may send with the user's account.
inline constexpr TextEntry Configuration070{"Configuration", "070", "Permitir a otros usuarios de este equipo enviar con mi cuenta"};
inline constexpr TextEntry Configuration071{"Configuration", "071", "Sin marcar, los programas de otros usuarios de este equipo no pueden enviar por tu servidor de envío con tu usuario"};
inline constexpr TextEntry Configuration080{"Configuration", "080", "El puerto 465 cifra desde el principio: elige la seguridad \"TLS (puerto 465)\" o el puerto 587 para STARTTLS"};
inline constexpr TextEntry Configuration081{"Configuration", "081", "El puerto %s empieza sin cifrar y usa STARTTLS: elige la seguridad \"STARTTLS (puerto 587)\" o el puerto 465 para TLS"};
inline constexpr TextEntry Configuration300{"Configuration", "300", "Firma DKIM"};
inline constexpr TextEntry Configuration301{"Configuration", "301", "Dominios (separados por comas)"};
inline constexpr TextEntry Configuration302{"Configuration", "302", "Selector"};
inline constexpr TextEntry Configuration303{"Configuration", "303", "Fichero de clave"};
inline constexpr TextEntry Configuration304{"Configuration", "304", "Crear clave..."};
inline constexpr TextEntry Configuration305{"Configuration", "305", "Publica este registro TXT en el DNS:"};
inline constexpr TextEntry Configuration306{"Configuration", "306", "No se ha podido crear la clave en %s: %s"};
inline constexpr TextEntry Configuration307{"Configuration", "307", "Indica un dominio, el selector y el fichero de clave antes de crear la clave"};
// Caption of both DNS message boxes. It goes with Dialogs006 when ChooseDNSServers copies an empty
// configured list at startup, and with Dialogs007 when DiscoverDNSServers finds no nameserver
// line.
inline constexpr TextEntry Dialogs001{"Dialogs", "001", "Error"};
inline constexpr TextEntry Dialogs002{"Dialogs", "002", "Aviso"};
inline constexpr TextEntry Dialogs003{"Dialogs", "003", "No puedo encontrar el navegador"};
inline constexpr TextEntry Dialogs004{"Dialogs", "004", "Error al abrir el navegador!"};
inline constexpr TextEntry Dialogs005{"Dialogs", "005", "No tienes el Novastep!\r\rSe va a abrir un navegador y va a comenzar a descargarlo,\rcopialo en el mismo directorio que quickPost para que funcione correctamente"};
// Shown at startup only. Afterwards every lookup sees an empty server list, so LookUpExchangers
// reports a temporary failure without asking anyone.
inline constexpr TextEntry Dialogs006{"Dialogs", "006", "No ha definido ningún Servidor DNS, indique por lo menos 1 servidor en la Configuración"};
// Shown after discovery has switched DNSDetection on in memory only, so the configured list takes
// over until the user accepts the settings.
inline constexpr TextEntry Dialogs007{"Dialogs", "007", "No se han podido obtener los DNS de su conexión, indique sus Servidores DNS en la Configuración"};
// Listener001 and 002 differ only in whether the program holding the port is known; 002 names that
// program in its third "%s".
inline constexpr TextEntry Listener001{"Listener", "001", "No se puede escuchar en %s (Puerto %s): otro programa ya usa ese puerto. Ciérralo o elige otro Puerto en la Configuración"};
inline constexpr TextEntry Listener002{"Listener", "002", "No se puede escuchar en %s (Puerto %s): %s ya usa ese puerto. Ciérralo o elige otro Puerto en la Configuración"};
// The first two "%s" are the place and the port, as in Listener001. The third completes the setcap
// command the user is told to run.
inline constexpr TextEntry Listener003{"Listener", "003", "No se puede escuchar en %s (Puerto %s): solo root puede usar un puerto menor que 1024. Elige otro Puerto en la Configuración o da el permiso al programa con: sudo setcap cap_net_bind_service=+ep %s (cada compilación crea un binario nuevo sin el permiso: repítelo después de compilar)"};
inline constexpr TextEntry Log001{"Log", "001", "Escuchando en %s (Puerto %s)"};
inline constexpr TextEntry Log002{"Log", "002", "Comando: RCPT TO <%s>"};
inline constexpr TextEntry Log003{"Log", "003", "Comando: MAIL FROM <%s>"};
inline constexpr TextEntry Log004{"Log", "004", "Detectado envío de SPAM, %s minuto(s) de retardo"};
// LookUpExchangers logs this when a server answers with no records, and the answer counts as one
// attempt. Log006 is logged before each further attempt, so MaxRetrys 3 gives three attempts and
// at most two Log006 lines. A MaxRetrys of 0 still gives one attempt and none.
inline constexpr TextEntry Log005{"Log", "005", "Servidor DNS no responde"};
inline constexpr TextEntry Log006{"Log", "006", "Reintentando resolución DNS"};
// Logged for every DnsError of an attempt. When the message is the one for rcode 3, the failure is
// also marked NoSuchDomain, which a later answer from another server can still override.
inline constexpr TextEntry Log007{"Log", "007", "Error al resolver el dominio %s: %s"};
inline constexpr TextEntry Log008{"Log", "008", "Devolviendo mensaje"};
inline constexpr TextEntry Log009{"Log", "009", "bytes enviados"};
inline constexpr TextEntry Log010{"Log", "010", "Enviando mensaje"};
inline constexpr TextEntry Log011{"Log", "011", "%s está en un formato de fichero incorrecto"};
inline constexpr TextEntry Log012{"Log", "012", "Mensaje NO enviado, debido a fallos con el DNS"};
inline constexpr TextEntry Log013{"Log", "013", "Conectando con %s"};
inline constexpr TextEntry Log014{"Log", "014", "Error: %s"};
inline constexpr TextEntry Log015{"Log", "015", "Mensaje enviado correctamente"};
inline constexpr TextEntry Log016{"Log", "016", "ERROR: Se ha reintentado el envio %s veces, devolviendo mensaje"};
// Log017 is logged on a cache miss, just before DNS is asked, and Log018 on a hit. Both carry the
// "[n] " spool-number prefix and the domain escaped for the log.
inline constexpr TextEntry Log017{"Log", "017", "Resolviendo dominio MX de %s"};
inline constexpr TextEntry Log018{"Log", "018", "Dominio MX de %s cacheado"};
// Logged only when another server follows the one that gave no exchangers, and it names that next
// server.
inline constexpr TextEntry Log019{"Log", "019", "Cambiando a Servidor DNS: %s"};
inline constexpr TextEntry Log020{"Log", "020", "El mensaje de error no ha podido ser enviado. Se queda en la cola"};
inline constexpr TextEntry Log021{"Log", "021", "%s fichero(s) encontrado(s) en la cola"};
inline constexpr TextEntry Log022{"Log", "022", "Relay denegado a la IP"};
inline constexpr TextEntry Log023{"Log", "023", "No hay bandeja del sistema: la ventana se muestra en lugar de ir a la bandeja"};
// Log121 sits between Log023 and Log024, so table order is not key order, and AllTextEntries keeps
// table order.
inline constexpr TextEntry Log121{"Log", "121", "El mensaje no ha podido ser enviado. Se queda en la cola"};
inline constexpr TextEntry Log024{"Log", "024", "No se puede escuchar en %s (Puerto %s): %s"};
inline constexpr TextEntry Log025{"Log", "025", "No se ha podido guardar el mensaje: %s"};
inline constexpr TextEntry Log026{"Log", "026", "Demasiadas conexiones, rechazada la de %s"};
inline constexpr TextEntry Log027{"Log", "027", "Sin recursos para más conexiones (%s), rechazando las nuevas"};
inline constexpr TextEntry Log122{"Log", "122", "Mensaje rechazado: contiene caracteres NUL"};
inline constexpr TextEntry Log123{"Log", "123", "Mensaje rechazado: %s cabeceras Received, posible bucle de correo"};
inline constexpr TextEntry Log124{"Log", "124", "Demasiados destinatarios, rechazado: %s"};
// Takes the escaped exchanger name. When every MX name of a reply is dropped, this text becomes
// errorText and the lookup fails with NoUsableName, with no retry, because asking again brings the
// same names back.
inline constexpr TextEntry Log125{"Log", "125", "Servidor de correo descartado, nombre no válido: %s"};
inline constexpr TextEntry Log126{"Log", "126", "Servidor de correo descartado, es este mismo programa: %s"};
inline constexpr TextEntry Log127{"Log", "127", "Ningún servidor de correo utilizable: los servidores de correo del dominio llevan a este mismo programa"};
inline constexpr TextEntry Log128{"Log", "128", "Servidor de correo descartado, menos preferido que este mismo programa: %s"};
inline constexpr TextEntry Log129{"Log", "129", "La dirección del remitente (From) no es válida: se envía con remitente vacío"};
inline constexpr TextEntry Log130{"Log", "130", "Entrega aplazada por un fallo temporal; próximo intento: %s"};
inline constexpr TextEntry Log131{"Log", "131", "ERROR: Fallos temporales durante %s día(s), devolviendo mensaje"};
// Logged for a reply whose only MX has preference 0 and points at the root name. No retry and no
// other server follow, and the failure is NullMx.
inline constexpr TextEntry Log132{"Log", "132", "El dominio %s no acepta correo (MX nulo)"};
inline constexpr TextEntry Log133{"Log", "133", "Conexión cifrada: %s, %s, certificado verificado"};
inline constexpr TextEntry Log134{"Log", "134", "Conexión cifrada: %s, %s, certificado NO verificado"};
inline constexpr TextEntry Log135{"Log", "135", "Fallo de TLS con %s: %s; se reintenta sin cifrar"};
inline constexpr TextEntry Log136{"Log", "136", "El servidor no ofrece STARTTLS y el cifrado es obligatorio"};
inline constexpr TextEntry Log137{"Log", "137", "El fichero de contraseña %s debe tener permisos 0600; no se usa"};
inline constexpr TextEntry Log138{"Log", "138", "El servidor no ofrece un método de autenticación admitido (PLAIN, LOGIN)"};
inline constexpr TextEntry Log139{"Log", "139", "La contraseña no se envía sin cifrado"};
// A session of another local user kept away from the user's account.
inline constexpr TextEntry Log150{"Log", "150", "Relay denegado al usuario local %s: no puede enviar con la cuenta de este usuario"};
inline constexpr TextEntry Log151{"Log", "151", "Relay denegado a la IP %s: no se sabe qué usuario local abrió la conexión"};
inline constexpr TextEntry Log152{"Log", "152", "%s elemento(s) desconocido(s) en la cola, se dejan como están: %s"};
inline constexpr TextEntry Log170{"Log", "170", "Host not found: %s"};
inline constexpr TextEntry Log171{"Log", "171", "No se ha podido conectar con %s: %s"};
inline constexpr TextEntry Log172{"Log", "172", "%s no ha respondido a tiempo; se usa %s"};
inline constexpr TextEntry Log173{"Log", "173", "%s no ha enviado su saludo en %s segundos en el puerto %s: el puerto y la seguridad no se corresponden (puerto 465: TLS; puertos 587 y 25: STARTTLS)"};
inline constexpr TextEntry Log180{"Log", "180", "El remitente está vacío: no se envía aviso de error y el mensaje sale de la cola"};
inline constexpr TextEntry Log181{"Log", "181", "Una dirección lleva caracteres UTF-8 y %s no admite SMTPUTF8"};
inline constexpr TextEntry Log182{"Log", "182", "El mensaje (%s bytes) supera el tamaño que admite %s (%s bytes); no se ha enviado"};
inline constexpr TextEntry Log183{"Log", "183", "%s ha rechazado el inicio de sesión del usuario %s: %s"};
inline constexpr TextEntry Log184{"Log", "184", "Destinatario rechazado de forma permanente: %s"};
inline constexpr TextEntry Log185{"Log", "185", "ERROR: Rechazo permanente, devolviendo mensaje"};
inline constexpr TextEntry Log186{"Log", "186", "%s rechazó el inicio de sesión: el mensaje espera al próximo intento sin conectar"};
inline constexpr TextEntry Log187{"Log", "187", "%s rechaza el usuario %s: corrige el usuario o la contraseña en la Configuración; el correo espera en la cola"};
inline constexpr TextEntry Log188{"Log", "188", "HeloName %s no es un nombre de dominio con punto ni una dirección entre corchetes; no se usa"};
// The second "%s" is one of the reasons Log301 to Log305, filled in after the key file's name.
inline constexpr TextEntry Log300{"Log", "300", "No se puede firmar con DKIM (fichero de clave %s): %s. El mensaje espera en la cola"};
inline constexpr TextEntry Log301{"Log", "301", "el fichero no existe"};
inline constexpr TextEntry Log302{"Log", "302", "el fichero no se puede leer"};
inline constexpr TextEntry Log303{"Log", "303", "debe ser un fichero normal del usuario con permisos 0600"};
inline constexpr TextEntry Log304{"Log", "304", "no contiene una clave RSA (de 1024 bits o más) ni Ed25519 sin contraseña"};
inline constexpr TextEntry Log305{"Log", "305", "el selector (DKIMSelector) falta o no es válido"};
inline constexpr TextEntry Log306{"Log", "306", "Mensaje firmado con DKIM (d=%s, s=%s, %s)"};
inline constexpr TextEntry Log430{"Log", "430", "La cuenta %s necesita un nuevo inicio de sesión (%s): usa «Iniciar sesión…» en la Configuración; el correo espera en la cola"};
inline constexpr TextEntry Log431{"Log", "431", "%s no ha dado un token de acceso: %s"};
inline constexpr TextEntry Log432{"Log", "432", "No se ha podido guardar el nuevo token de %s: %s"};
inline constexpr TextEntry MailErr001{"MailErr", "001", "Error en el Sistema de Correo - Correo Devuelto"};
inline constexpr TextEntry MailErr002{"MailErr", "002", "No se ha podido mandar el mensaje debido al siguiente problema:"};
inline constexpr TextEntry Main001{"Main", "001", "Estado:"};
inline constexpr TextEntry Main002{"Main", "002", "%s enviados"};
inline constexpr TextEntry Main003{"Main", "003", "%s esperando"};
inline constexpr TextEntry Main004{"Main", "004", "&Configuración"};
inline constexpr TextEntry Main005{"Main", "005", "Menú"};
inline constexpr TextEntry Main006{"Main", "006", "Actualizar con &Novastep"};
inline constexpr TextEntry Main007{"Main", "007", "&Ir a la web de quickPost"};
inline constexpr TextEntry Main008{"Main", "008", "Enviar un &correo al autor"};
inline constexpr TextEntry Main009{"Main", "009", "&Acerca de..."};
// Same key, the caption of the about box.
inline constexpr TextEntry Main009Caption{"Main", "009", "Acerca de..."};
inline constexpr TextEntry Main010{"Main", "010", "&Copiar"};
inline constexpr TextEntry Main011{"Main", "011", "&Seleccionar Todo"};
inline constexpr TextEntry Main012{"Main", "012", "&Limpiar"};
inline constexpr TextEntry Main013{"Main", "013", "A&yuda"};
inline constexpr TextEntry Main014{"Main", "014", "&Preguntas típicas (FAQ)"};
inline constexpr TextEntry Main015{"Main", "015", "&Ver fichero de log"};
// The queue window.
inline constexpr TextEntry Queue001{"Queue", "001", "Cola de correo"};
inline constexpr TextEntry Queue002{"Queue", "002", "C&ola de correo"};
inline constexpr TextEntry Queue003{"Queue", "003", "Número"};
inline constexpr TextEntry Queue004{"Queue", "004", "Remitente"};
inline constexpr TextEntry Queue005{"Queue", "005", "Destinatarios"};
inline constexpr TextEntry Queue006{"Queue", "006", "Tamaño"};
inline constexpr TextEntry Queue007{"Queue", "007", "Antigüedad"};
inline constexpr TextEntry Queue008{"Queue", "008", "Estado"};
inline constexpr TextEntry Queue009{"Queue", "009", "Último fallo"};
inline constexpr TextEntry Queue010{"Queue", "010", "Esperando"};
inline constexpr TextEntry Queue011{"Queue", "011", "Entregándose"};
inline constexpr TextEntry Queue012{"Queue", "012", "Aplazado hasta %s"};
inline constexpr TextEntry Queue013{"Queue", "013", "Atascado"};
inline constexpr TextEntry Queue014{"Queue", "014", "&Reintentar ahora"};
inline constexpr TextEntry Queue015{"Queue", "015", "&Borrar"};
inline constexpr TextEntry Queue016{"Queue", "016", "¿Borrar el mensaje %s para %s? No se podrá recuperar."};
inline constexpr TextEntry Queue017{"Queue", "017", "El mensaje %s se está entregando y no se puede tocar ahora."};
inline constexpr TextEntry Queue018{"Queue", "018", "No se ha podido cambiar el fichero %s"};
inline constexpr TextEntry Queue019{"Queue", "019", "Formato de fichero incorrecto"};
// Main016 follows the Queue texts rather than Main015: another place where table order and key
// order differ.
inline constexpr TextEntry Main016{"Main", "016", "%s diferidos"};
inline constexpr TextEntry Tray001{"Tray", "001", "&Abrir"};
inline constexpr TextEntry Tray002{"Tray", "002", "&Salir"};

inline constexpr IntegerEntry ConfigurationP002{"Configuration", "p002", 184};
inline constexpr IntegerEntry ConfigurationP005{"Configuration", "p005", 184};
inline constexpr IntegerEntry ConfigurationPCancel1{"Configuration", "pCancel-1", 381};
inline constexpr IntegerEntry ConfigurationPCancel2{"Configuration", "pCancel-2", 99};
inline constexpr IntegerEntry ConfigurationPOk1{"Configuration", "pOK-1", 276};
inline constexpr IntegerEntry ConfigurationPOk2{"Configuration", "pOK-2", 99};
// clang-format on
} // namespace texts

// Every text entry above, in table order (for the language-file checks).
std::span<const TextEntry> AllTextEntries();
// The integer counterpart of AllTextEntries. A std::span only views entries it does not own, so a
// caller keeps it no longer than the storage it points into.
std::span<const IntegerEntry> AllIntegerEntries();

} // namespace qp
