// The answer of the browser-download prompt: the four common keys, and for yt-dlp the media choices.
import { metaFor } from '../formats/selection';

export interface BrowserForm {
  handler: string;
  filename: string;
  downloadDir: string;
  trustSite: boolean;
  audioOnly: boolean;
  videoFormatId?: string;
  audioFormatId?: string;
  subtitleLangs: string[];
  subtitlesResolved: boolean;
}

export function browserAnswer(form: BrowserForm): Record<string, unknown> {
  const answer: Record<string, unknown> = {
    accepted: true,
    filename: form.filename,
    download_dir: form.downloadDir,
    trust_site: form.trustSite,
  };
  if (form.handler !== 'yt-dlp') return answer;
  answer.audio_only = form.audioOnly;
  const { audio_only: _, ...choices } = metaFor(form);
  return { ...answer, ...choices };
}
