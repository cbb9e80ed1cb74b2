// Latin American Spanish texts: the Spanish (Spain) table with the words and forms that differ.
import { es } from './es';

export const es419: Record<string, string> = {
  ...es,
  'nav.settings': 'Configuración',
  'downloads.empty.hint': 'Haz clic en Descargar para empezar',
  'downloads.movedToHistory': '{count} descargas completadas se movieron al historial',
  'storage.databaseDamaged': 'No se pudo leer la lista de descargas. Se guardó como {path} y se creó una nueva.',
  'storage.databaseLogDamaged':
    'No se pudieron leer los últimos cambios de la lista de descargas. Se guardaron como {path}; la lista muestra lo guardado antes de ellos.',
  'storage.settingsDamaged':
    'No se pudo leer tu configuración. Se guardó como {path}; se usan los valores predeterminados hasta que la cambies.',
  'storage.rulesDamaged': 'No se pudieron leer tus reglas de sitios. Se guardaron como {path}.',
  'storage.refusing':
    'Por ahora no se pueden guardar las descargas ({reason}). Mivo lo sigue intentando; no se pierde nada.',
  'history.error.title': 'No se pudo cargar el historial',
  'settings.title': 'Configuración',
  'settings.general.noTrustedSites':
    'Aún no hay sitios de confianza. Marca "Permitir siempre" en el diálogo de confirmación de descarga para agregarlos.',
  'settings.downloads.title': 'Configuración de descarga',
  'settings.downloads.browse': 'Explorar',
  'settings.downloads.addToTop': 'Agregar al principio',
  'settings.downloads.addToBottom': 'Agregar al final',
  'settings.downloads.defaultSubtitleLangsDesc':
    'Descargar e incrustar automáticamente estos idiomas de subtítulos en las descargas de video cuando el video los ofrezca. Usa códigos de idioma como "en" o "zh-TW".',
  'settings.downloads.addLang': 'Agregar',
  'settings.downloads.m3u8AdAutoCutDesc':
    'Cuando la lista de reproducción contiene marcas de discontinuidad, omite automáticamente los segmentos cuya codificación difiere del contenido principal. Puedes cambiarlo por tarea haciendo clic en la insignia AD antes de que termine la descarga.',
  'settings.rules.addRule': 'Agregar regla',
  'settings.about.checking': 'Verificando...',
  'settings.about.ffmpegRequired': 'Necesario para combinar flujos de video y audio.',
  'task.adDetectedHover': 'Se detectaron {count} posibles secciones de anuncios',
  'error.notAddress': 'Esta no es una dirección web. Escribe una que empiece con http:// o https://.',
  'error.cannotConnect': 'No se pudo conectar con el servidor. Revisa la dirección y tu conexión.',
  'error.notFound': 'El servidor respondió {status}: no hay nada en esta dirección.',
  'error.forbidden': 'El servidor respondió {status}: niega el acceso a esta página.',
  'error.serverError': 'El servidor respondió {status}: tiene un problema propio. Vuelve a intentarlo más tarde.',
  'error.httpStatus': 'El servidor respondió {status}.',
  'error.timedOut': 'El servidor no respondió a tiempo.',
  'error.noVideo': 'No se encontró ningún video en esta página.',
  'error.generic': 'Algo salió mal. El texto completo dice más.',
  'task.linkExpired': 'El enlace de descarga expiró — vuelve a descargarlo desde la página',
  'warning.ts_no_ffmpeg':
    'Se guardó como .ts — puede que no se reproduzca en todos los reproductores. Instala FFmpeg en Configuración para convertirlo.',
  'warning.ffmpeg_install_failed':
    'No se pudo instalar FFmpeg. El archivo se guardó como .ts y puede que no se reproduzca en todos los reproductores.',
  'warning.live_partial':
    'Transmisión en vivo: solo se guardó la parte disponible al iniciar la descarga (no se admite grabar).',
  'warning.stream_gaps': 'Al servidor le faltaban partes de esta transmisión; el archivo no las incluye.',
  'addTask.placeholder': 'Pega la URL del video...',
  'addTask.videoAudio': 'Video + audio',
  'addTask.simple': 'Simple',
  'addTask.video': 'Video',
  'addTask.ytdlpPreparing': 'El descargador todavía se está preparando. Vuelve a intentarlo en un momento.',
  'addTask.noSubtitles': 'No hay subtítulos disponibles para este video',
  'update.ready': '¡Se descargó la actualización! Reinicia para aplicarla.',
  'ext.error.notFolder':
    'No se pudo copiar la extensión: hay un archivo en lugar de la carpeta {folder} o de una carpeta superior.',
  'ext.error.denied': 'No se pudo copiar la extensión: Mivo no tiene permiso para escribir en {folder}.',
  'ext.error.noSpace': 'No se pudo copiar la extensión: no hay suficiente espacio libre para {folder}.',
  'ext.error.copy': 'No se pudo copiar la extensión en {folder}.',
  'ext.step1.title': 'Abre la carpeta de la extensión en tu administrador de archivos',
  'ext.step1.reveal': 'Mostrar en el administrador de archivos',
  'ext.step1.revealed': 'Se mostró en el administrador de archivos',
  'ext.step2.title': 'Abre los configuración de extensiones de Chrome',
  'ext.step3.desc':
    'Haz clic en <strong>Cargar extensión sin empaquetar</strong>. En el selector de archivos, presiona',
  'ext.step3.then': 'y pega la ruta de abajo; después haz clic en <strong>Seleccionar</strong>.',
  'ext.step4.title': 'Recarga la extensión (si ya estaba instalada)',
  'ext.step4.desc':
    'Si ya instalaste la extensión, ve a <strong>chrome://extensions</strong> y haz clic en el botón de recarga de Mivo para aplicar la actualización.',
  'ext.done': 'Listo',
  'consent.browse': 'Explorar',
  'feedback.sendFailed': 'No se pudieron enviar tus comentarios. Vuelve a intentarlo.',
  'feedback.diagnostic.sent': 'Se envió el informe. ¡Gracias!',
  'feedback.diagnostic.sendFailed': 'No se pudo enviar el informe. Vuelve a intentarlo.',
  'feedback.diagnostic.modalNote':
    'Este informe no contiene datos personales. Los valores de las encabezados se sustituyen solo por su número de caracteres.',
  'feedback.diagnostic.fieldHeaders': 'Encabezados de la solicitud',
  'notification.failedCount': '{count} descargas fallaron',
  'consent.expired': 'Esta solicitud expiró. Vuelve a iniciar la descarga desde tu navegador.',
};
